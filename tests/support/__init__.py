"""Helpers shared by the pytest suite: the RESP2 client for the test Redis server."""
