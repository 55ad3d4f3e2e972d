/* A test stand-in for the vector subset of RediSearch 2.x, loaded into a stock redis-server with
 * --loadmodule. It answers FT.CREATE, FT.INFO, FT.SEARCH (one KNN query form with PARAMS,
 * DIALECT, RETURN and LIMIT) and FT.DROPINDEX [DD] with the real module's RESP2 reply shapes and
 * the error texts clients match on ("Unknown Index name", "Index already exists").
 *
 * Index definitions live in module memory only (lost on restart). Documents are the real hashes
 * in the keyspace: every command looks at the hashes under the index prefix as they are at that
 * moment, so there is no background indexing and KNN is an exact brute-force scan (an HNSW index
 * returns the same neighbours on the small sets tests use). */
#include <math.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include "redis_module_api.h"

/* Name registered by redis_module_init; loading a second module under the same name fails at its
   IsModuleNameBusy check. */
#define MODULE_NAME "orvane_search"
#define MODULE_VERSION 1

/* Texts of the real module that clients match on. */
static const char ERROR_UNKNOWN_INDEX[] = "Unknown Index name";
static const char ERROR_INDEX_EXISTS[] = "Index already exists";

/* The texts from here on are replies to input that falls outside what the parsers below accept. */
static const char ERROR_ONLY_HASH[] = "Only ON HASH indexes are supported";
static const char ERROR_ONE_PREFIX[] = "Exactly one PREFIX is supported";
static const char ERROR_NO_SCHEMA[] = "No schema found";
static const char ERROR_BAD_FIELD_TYPE[] = "Only TEXT and VECTOR fields are supported";
static const char ERROR_DUPLICATE_FIELD[] = "Duplicate field in schema";
static const char ERROR_SECOND_VECTOR[] = "Only one VECTOR field is supported";
static const char ERROR_VECTOR_ALGORITHM[] = "Bad arguments for vector similarity algorithm: expected HNSW or FLAT";
static const char ERROR_VECTOR_ARG_COUNT[] = "Bad number of arguments for vector similarity index";
static const char ERROR_VECTOR_TYPE[] = "Bad arguments for vector similarity index type: only FLOAT32 is supported";
static const char ERROR_VECTOR_DIM[] = "Bad arguments for vector similarity index dim";
static const char ERROR_VECTOR_METRIC[] = "Bad arguments for vector similarity metric: only COSINE is supported";
static const char ERROR_VECTOR_MISSING[] = "Missing mandatory parameter: cannot create vector index without TYPE, DIM and DISTANCE_METRIC";
static const char ERROR_VECTOR_UNKNOWN_ATTRIBUTE[] = "Bad arguments for vector similarity index: unknown attribute";
static const char ERROR_QUERY_SYNTAX[] = "Syntax error: this index answers only *=>[KNN <k> @<field> $<param> [AS <alias>]]";
static const char ERROR_QUERY_FIELD[] = "Error parsing vector similarity query: field is not a VECTOR field of the index";
static const char ERROR_QUERY_DIALECT[] = "Syntax error: KNN queries with parameters need DIALECT 2 or later";
static const char ERROR_QUERY_PARAMETER[] = "No such parameter in PARAMS";
static const char ERROR_QUERY_K[] = "Error parsing vector similarity query: invalid K";
/* Filled by snprintf in command_search with the query blob's byte length and DIM times
   FLOAT32_SIZE. */
static const char ERROR_BLOB_SIZE_TEMPLATE[] =
    "Error parsing vector similarity query: query vector blob size (%zu) does not match index's expected size (%zu).";
static const char ERROR_PARAMS[] = "Bad arguments for PARAMS: expected an even count of name/value arguments";
static const char ERROR_DIALECT[] = "DIALECT requires a value between 1 and 4";
static const char ERROR_RETURN[] = "Bad arguments for RETURN: bad field count";
static const char ERROR_LIMIT[] = "Bad arguments for LIMIT: expected a non-negative offset and count";
static const char ERROR_UNKNOWN_ARGUMENT[] = "Unknown argument";
static const char ERROR_DROP_ARGUMENT[] = "Unknown argument: FT.DROPINDEX takes only DD";
static const char ERROR_KEYSPACE[] = "Failed to list the keys under the index prefix";

/* The real module's page size when no LIMIT is given. */
#define DEFAULT_PAGE_SIZE 10
/* Bytes per vector component, so an index with DIM 3 expects 12-byte vectors. */
#define FLOAT32_SIZE 4

/* ---- bytes and argument helpers ---- */

typedef struct {
  const char *data;
  size_t length;
} Slice;

/* A zero size is raised to 1 so that empty key lists and empty prefixes still get a pointer that
   free accepts; running out of memory aborts the server process instead of returning NULL. */
static void *checked_malloc(size_t size) {
  void *memory = malloc(size ? size : 1);
  if (memory == NULL) abort();
  return memory;
}

/* The copy gets a trailing NUL that length does not count, so stored names can also be passed
   where a C string is needed; the caller owns the copy, which free_index releases for index
   fields. */
static Slice slice_copy(Slice source) {
  char *copy = checked_malloc(source.length + 1);
  memcpy(copy, source.data, source.length);
  copy[source.length] = '\0';
  return (Slice){copy, source.length};
}

/* Exact, case-sensitive byte comparison, used for index names, field names and parameter names. */
static int slice_equals(Slice a, Slice b) {
  return a.length == b.length && memcmp(a.data, b.data, a.length) == 0;
}

/* Keywords are matched without regard to ASCII case, as the real module does. */
static int slice_equals_keyword(Slice text, const char *keyword) {
  /* Keywords must be given in upper case; only the text side is folded, so "hnsw" matches "HNSW"
     and non-letter bytes compare as they are. */
  if (text.length != strlen(keyword)) return 0;
  for (size_t i = 0; i < text.length; i++) {
    char c = text.data[i];
    if (c >= 'a' && c <= 'z') c = (char)(c - 'a' + 'A');
    if (c != keyword[i]) return 0;
  }
  return 1;
}

/* An empty prefix matches every text. */
static int slice_has_prefix(Slice text, Slice prefix) {
  return text.length >= prefix.length && memcmp(text.data, prefix.data, prefix.length) == 0;
}

/* The slice views the server's argument string and stays valid for the command's duration; callers
   check position < argc before calling. */
static Slice argument(RedisModuleString *const *argv, int position) {
  Slice slice;
  slice.data = RedisModule_StringPtrLen(argv[position], &slice.length);
  return slice;
}

/* Reads a whole decimal integer; returns 0 when the text is anything else. */
static int parse_integer(Slice text, long long *value) {
  /* Texts of 32 bytes or more, or empty texts, are rejected before strtoll runs. */
  char buffer[32];
  if (text.length == 0 || text.length >= sizeof buffer) return 0;
  memcpy(buffer, text.data, text.length);
  buffer[text.length] = '\0';
  char *end = NULL;
  long long parsed = strtoll(buffer, &end, 10);
  /* The whole text must be consumed: "12" gives 12, while "12x" stops at x and is rejected; the
     leading whitespace and sign that strtoll accepts are let through, so "+7" gives 7. */
  if (end != buffer + text.length) return 0;
  *value = parsed;
  return 1;
}

/* ---- index registry ---- */

typedef struct SearchIndex {
  Slice name;
  Slice prefix;
  Slice *fields; /* every schema field, in schema order */
  size_t field_count;
  /* Shares its bytes with one entry of fields rather than owning a copy; command_info tells the
     vector field apart by comparing data pointers. */
  Slice vector_field; /* empty when the schema has no VECTOR field */
  /* Components per vector; stays 0 from the memset when the schema has no VECTOR field. */
  size_t dimension;
  /* Singly linked registry; command_create pushes new indexes at the head. */
  struct SearchIndex *next;
} SearchIndex;

/* Shared by every command; lives only in module memory. */
static SearchIndex *index_list = NULL;

/* Linear scan by exact name bytes; NULL when no index has that name. */
static SearchIndex *find_index(Slice name) {
  for (SearchIndex *index = index_list; index != NULL; index = index->next)
    if (slice_equals(index->name, name)) return index;
  return NULL;
}

static void free_index(SearchIndex *index) {
  /* vector_field is not freed separately because its bytes are one of these field copies; on an
     index whose schema parse failed, fields may still be NULL and field_count counts only the
     copies made. */
  for (size_t i = 0; i < index->field_count; i++) free((void *)index->fields[i].data);
  free(index->fields);
  free((void *)index->name.data);
  free((void *)index->prefix.data);
  free(index);
}

static void unlink_index(SearchIndex *target) {
  /* Walking the address of each link lets the head be removed like any other node; a target not in
     the list leaves it unchanged. */
  for (SearchIndex **link = &index_list; *link != NULL; link = &(*link)->next) {
    if (*link == target) {
      *link = target->next;
      return;
    }
  }
}

/* ---- the documents of an index: hashes under its prefix ---- */

typedef struct {
  /* Views into the strings of reply, so they are valid only until free_key_list frees it. */
  Slice *keys;
  size_t count;
  RedisModuleCallReply *reply; /* owns the key bytes */
} KeyList;

/* KEYS takes a glob; escape the prefix so that its bytes match only themselves. */
static char *prefix_pattern(Slice prefix) {
  /* Worst case every byte is escaped, plus the trailing '*' and the NUL: 2n + 2 bytes; "doc:*"
     becomes "doc:\**". */
  char *pattern = checked_malloc(prefix.length * 2 + 2);
  size_t length = 0;
  for (size_t i = 0; i < prefix.length; i++) {
    char c = prefix.data[i];
    if (c == '*' || c == '?' || c == '[' || c == ']' || c == '\\') pattern[length++] = '\\';
    pattern[length++] = c;
  }
  /* The trailing '*' matches anything after the prefix; an empty prefix yields "*", every key. */
  pattern[length++] = '*';
  pattern[length] = '\0';
  return pattern;
}

/* Lists the keys under the index prefix; returns 0 when the server refused. */
static int list_prefix_keys(RedisModuleCtx *ctx, const SearchIndex *index, KeyList *list) {
  char *pattern = prefix_pattern(index->prefix);
  /* KEYS walks the whole keyspace on each call. */
  RedisModuleCallReply *reply = RedisModule_Call(ctx, "KEYS", "c", pattern);
  free(pattern);
  if (reply == NULL) return 0;
  if (RedisModule_CallReplyType(reply) != REDISMODULE_REPLY_ARRAY) {
    RedisModule_FreeCallReply(reply);
    return 0;
  }
  size_t total = RedisModule_CallReplyLength(reply);
  /* An empty reply gives total 0, which checked_malloc turns into a 1-byte allocation. */
  list->keys = checked_malloc(total * sizeof(Slice));
  list->count = 0;
  list->reply = reply;
  for (size_t i = 0; i < total; i++) {
    Slice key;
    key.data = RedisModule_CallReplyStringPtr(RedisModule_CallReplyArrayElement(reply, i), &key.length);
    /* Only elements that carry string data and really begin with the prefix bytes are kept, so
       list->count can be smaller than total. */
    if (key.data != NULL && slice_has_prefix(key, index->prefix)) list->keys[list->count++] = key;
  }
  return 1;
}

/* The keys array goes first, then the reply that owns the bytes its slices point into. */
static void free_key_list(KeyList *list) {
  free(list->keys);
  RedisModule_FreeCallReply(list->reply);
}

/* HGETALL of one key: an array reply of field/value pairs, or NULL for a missing key or a key that
 * is not a hash. The caller frees it. */
static RedisModuleCallReply *fetch_hash(RedisModuleCtx *ctx, Slice key) {
  /* The "b" format sends the key as bytes plus length, so keys containing NUL bytes reach HGETALL
     intact. */
  RedisModuleCallReply *reply = RedisModule_Call(ctx, "HGETALL", "b", key.data, key.length);
  if (reply == NULL) return NULL;
  /* A missing key comes back as an empty array and a non-hash key as an error reply; both give
     NULL. */
  if (RedisModule_CallReplyType(reply) != REDISMODULE_REPLY_ARRAY || RedisModule_CallReplyLength(reply) == 0) {
    RedisModule_FreeCallReply(reply);
    return NULL;
  }
  return reply;
}

/* A view into the reply's string; it must not outlive the reply. */
static Slice reply_string(RedisModuleCallReply *reply, size_t position) {
  Slice slice;
  slice.data = RedisModule_CallReplyStringPtr(RedisModule_CallReplyArrayElement(reply, position), &slice.length);
  return slice;
}

/* Finds one field's value in an HGETALL reply; .data is NULL when the field is absent. */
static Slice hash_field(RedisModuleCallReply *hash, Slice field) {
  size_t length = RedisModule_CallReplyLength(hash);
  /* Even positions hold field names and odd positions hold values; i + 1 < length stops before a
     trailing unpaired name, and the first matching name wins. */
  for (size_t i = 0; i + 1 < length; i += 2)
    if (slice_equals(reply_string(hash, i), field)) return reply_string(hash, i + 1);
  return (Slice){NULL, 0};
}

typedef enum {
  HASH_NOT_A_DOCUMENT, /* none of the schema fields */
  HASH_INDEXED,
  HASH_INDEXING_FAILURE /* a vector of the wrong size: the real module refuses the document */
} HashState;

/* With fields {title, emb} and DIM 3: {title: x} is HASH_INDEXED because the vector may be absent,
   {emb: 8 bytes} is HASH_INDEXING_FAILURE because 12 are needed, and {other: y} is
   HASH_NOT_A_DOCUMENT. */
static HashState classify_hash(const SearchIndex *index, RedisModuleCallReply *hash) {
  int has_schema_field = 0;
  for (size_t i = 0; i < index->field_count; i++)
    if (hash_field(hash, index->fields[i]).data != NULL) has_schema_field = 1;
  if (!has_schema_field) return HASH_NOT_A_DOCUMENT;
  if (index->vector_field.length > 0) {
    Slice vector = hash_field(hash, index->vector_field);
    if (vector.data != NULL && vector.length != index->dimension * FLOAT32_SIZE) return HASH_INDEXING_FAILURE;
  }
  return HASH_INDEXED;
}

/* ---- FT.CREATE ---- */

/* Parses "<field> VECTOR HNSW|FLAT <count> <attribute value>..." starting at the algorithm;
 * returns the error text or NULL, and moves *position past the attributes. */
static const char *parse_vector_field(RedisModuleString **argv, int argc, int *position, size_t *dimension) {
  /* *position is written only on success, while *dimension may already be set when a later
     attribute fails. */
  int i = *position;
  if (i >= argc) return ERROR_VECTOR_ALGORITHM;
  Slice algorithm = argument(argv, i++);
  if (!slice_equals_keyword(algorithm, "HNSW") && !slice_equals_keyword(algorithm, "FLAT")) return ERROR_VECTOR_ALGORITHM;
  long long count = 0;
  /* The count covers the attribute words only, must be even, at least 6 for the three mandatory
     pairs, and fit in what is left: "HNSW 6 TYPE FLOAT32 DIM 3 DISTANCE_METRIC COSINE" passes with
     i at TYPE. */
  if (i >= argc || !parse_integer(argument(argv, i++), &count) || count < 6 || count % 2 != 0 || count > argc - i)
    return ERROR_VECTOR_ARG_COUNT;
  int has_type = 0, has_dimension = 0, has_metric = 0;
  /* end is fixed before the loop; an even count that fits the arguments keeps i + 1 below argc on
     every step. */
  for (int end = i + (int)count; i < end; i += 2) {
    Slice name = argument(argv, i);
    Slice value = argument(argv, i + 1);
    if (slice_equals_keyword(name, "TYPE")) {
      if (!slice_equals_keyword(value, "FLOAT32")) return ERROR_VECTOR_TYPE;
      has_type = 1;
    } else if (slice_equals_keyword(name, "DIM")) {
      long long parsed = 0;
      /* DIM must be 1 to 32768; a repeated DIM keeps the last value. */
      if (!parse_integer(value, &parsed) || parsed <= 0 || parsed > 32768) return ERROR_VECTOR_DIM;
      *dimension = (size_t)parsed;
      has_dimension = 1;
    } else if (slice_equals_keyword(name, "DISTANCE_METRIC")) {
      if (!slice_equals_keyword(value, "COSINE")) return ERROR_VECTOR_METRIC;
      has_metric = 1;
    } else if (!slice_equals_keyword(name, "M") && !slice_equals_keyword(name, "EF_CONSTRUCTION") &&
               !slice_equals_keyword(name, "EF_RUNTIME") && !slice_equals_keyword(name, "EPSILON") &&
               !slice_equals_keyword(name, "INITIAL_CAP") && !slice_equals_keyword(name, "BLOCK_SIZE")) {
      /* Tuning knobs of the real index are accepted and have no effect on an exact scan. */
      return ERROR_VECTOR_UNKNOWN_ATTRIBUTE;
    }
  }
  /* All three mandatory attributes must appear at least once; repeats are accepted. */
  if (!has_type || !has_dimension || !has_metric) return ERROR_VECTOR_MISSING;
  *position = i;
  return NULL;
}

/* Fills `index` from "ON HASH PREFIX 1 <prefix> SCHEMA <fields>"; returns the error text or NULL. */
static const char *parse_create(RedisModuleString **argv, int argc, SearchIndex *index) {
  /* argv[0] is FT.CREATE and argv[1] the index name; the clauses must come in the order ON,
     PREFIX, SCHEMA, and ON HASH may be left out. */
  int i = 2;
  if (i < argc && slice_equals_keyword(argument(argv, i), "ON")) {
    if (i + 1 >= argc || !slice_equals_keyword(argument(argv, i + 1), "HASH")) return ERROR_ONLY_HASH;
    i += 2;
  }
  if (i < argc && slice_equals_keyword(argument(argv, i), "PREFIX")) {
    long long count = 0;
    /* Exactly "PREFIX 1 <prefix>"; the i + 2 >= argc test ensures the prefix argument exists. */
    if (i + 2 >= argc || !parse_integer(argument(argv, i + 1), &count) || count != 1) return ERROR_ONE_PREFIX;
    /* Releases the empty default prefix that command_create copied in before replacing it. */
    free((void *)index->prefix.data);
    index->prefix = slice_copy(argument(argv, i + 2));
    i += 3;
  }
  if (i >= argc || !slice_equals_keyword(argument(argv, i), "SCHEMA")) return ERROR_NO_SCHEMA;
  i++;
  if (i >= argc) return ERROR_NO_SCHEMA;
  /* Every field uses at least two arguments, so argc - i slots always hold them all. */
  index->fields = checked_malloc((size_t)(argc - i) * sizeof(Slice));
  while (i < argc) {
    /* A field name with no type after it is reported as a bad field type. */
    if (i + 1 >= argc) return ERROR_BAD_FIELD_TYPE;
    Slice field = argument(argv, i);
    Slice type = argument(argv, i + 1);
    /* Exact duplicate names are refused, for example "title TEXT title TEXT". */
    for (size_t f = 0; f < index->field_count; f++)
      if (slice_equals(index->fields[f], field)) return ERROR_DUPLICATE_FIELD;
    i += 2;
    if (slice_equals_keyword(type, "VECTOR")) {
      if (index->vector_field.length > 0) return ERROR_SECOND_VECTOR;
      const char *error = parse_vector_field(argv, argc, &i, &index->dimension);
      if (error != NULL) return error;
      /* The same copy is kept in fields and in vector_field, so free_index frees it once and
         command_info can match it by pointer. */
      index->fields[index->field_count] = slice_copy(field);
      index->vector_field = index->fields[index->field_count];
      index->field_count++;
    } else if (slice_equals_keyword(type, "TEXT")) {
      index->fields[index->field_count++] = slice_copy(field);
    } else {
      return ERROR_BAD_FIELD_TYPE;
    }
  }
  return NULL;
}

static int command_create(RedisModuleCtx *ctx, RedisModuleString **argv, int argc) {
  /* At least the index name and one more argument are needed. */
  if (argc < 3) return RedisModule_WrongArity(ctx);
  SearchIndex *index = checked_malloc(sizeof *index);
  /* Zeroing makes every counter, pointer and vector_field empty, so free_index is valid on any
     failure path. */
  memset(index, 0, sizeof *index);
  index->name = slice_copy(argument(argv, 1));
  /* A copy is used so free_index can free every prefix the same way; the empty prefix matches
     every key. */
  index->prefix = slice_copy((Slice){"", 0}); /* no PREFIX: every key */
  const char *error = parse_create(argv, argc, index);
  /* The name clash is tested after parsing, so a malformed definition reports its parse error even
     when the name is taken. */
  if (error == NULL && find_index(index->name) != NULL) error = ERROR_INDEX_EXISTS;
  if (error != NULL) {
    free_index(index);
    return RedisModule_ReplyWithError(ctx, error);
  }
  index->next = index_list;
  index_list = index;
  return RedisModule_ReplyWithSimpleString(ctx, "OK");
}

/* ---- FT.INFO ---- */

/* The real module writes names as status texts; a name that a status line cannot carry goes out
 * as a bulk string instead. */
static void reply_with_name(RedisModuleCtx *ctx, Slice name) {
  /* A status reply is a C string on one line: names holding CR, LF or an embedded NUL (strlen
     shorter than length) go out as bulk strings; names are slice_copy copies, so strlen stops at
     their trailing NUL. */
  if (memchr(name.data, '\r', name.length) == NULL && memchr(name.data, '\n', name.length) == NULL &&
      strlen(name.data) == name.length)
    RedisModule_ReplyWithSimpleString(ctx, name.data);
  else
    RedisModule_ReplyWithStringBuffer(ctx, name.data, name.length);
}

static int command_info(RedisModuleCtx *ctx, RedisModuleString **argv, int argc) {
  if (argc != 2) return RedisModule_WrongArity(ctx);
  SearchIndex *index = find_index(argument(argv, 1));
  if (index == NULL) return RedisModule_ReplyWithError(ctx, ERROR_UNKNOWN_INDEX);

  KeyList keys;
  /* The counts are taken from the hashes as they are at this moment. */
  if (!list_prefix_keys(ctx, index, &keys)) return RedisModule_ReplyWithError(ctx, ERROR_KEYSPACE);
  long long documents = 0, failures = 0;
  for (size_t i = 0; i < keys.count; i++) {
    RedisModuleCallReply *hash = fetch_hash(ctx, keys.keys[i]);
    if (hash == NULL) continue;
    HashState state = classify_hash(index, hash);
    /* The comparisons add 1 or 0, so each hash counts towards at most one of the two totals. */
    documents += state == HASH_INDEXED;
    failures += state == HASH_INDEXING_FAILURE;
    RedisModule_FreeCallReply(hash);
  }
  free_key_list(&keys);

  /* Same field order and value kinds as the real reply (numbers through ReplyWithDouble, which
   * RESP2 carries as bulk strings), trimmed to what an exact scan can know. */
  RedisModule_ReplyWithArray(ctx, 16);
  /* The array of 16 is eight name/value pairs: index_name, index_options, index_definition,
     attributes, num_docs, hash_indexing_failures, indexing and percent_indexed. */
  RedisModule_ReplyWithSimpleString(ctx, "index_name");
  reply_with_name(ctx, index->name);
  RedisModule_ReplyWithSimpleString(ctx, "index_options");
  RedisModule_ReplyWithArray(ctx, 0);
  RedisModule_ReplyWithSimpleString(ctx, "index_definition");
  /* Three pairs: key_type, prefixes and default_score. */
  RedisModule_ReplyWithArray(ctx, 6);
  RedisModule_ReplyWithSimpleString(ctx, "key_type");
  RedisModule_ReplyWithSimpleString(ctx, "HASH");
  RedisModule_ReplyWithSimpleString(ctx, "prefixes");
  RedisModule_ReplyWithArray(ctx, 1);
  reply_with_name(ctx, index->prefix);
  RedisModule_ReplyWithSimpleString(ctx, "default_score");
  RedisModule_ReplyWithDouble(ctx, 1);
  RedisModule_ReplyWithSimpleString(ctx, "attributes");
  RedisModule_ReplyWithArray(ctx, (long)index->field_count);
  for (size_t i = 0; i < index->field_count; i++) {
    /* Compares data pointers because vector_field aliases its fields entry; without a vector field
       its data is NULL and matches no copy. */
    int is_vector = index->fields[i].data == index->vector_field.data;
    /* 12 is six pairs (identifier, attribute, type, data_type, dim, distance_metric); 8 is four
       (identifier, attribute, type, WEIGHT). */
    RedisModule_ReplyWithArray(ctx, is_vector ? 12 : 8);
    RedisModule_ReplyWithSimpleString(ctx, "identifier");
    reply_with_name(ctx, index->fields[i]);
    RedisModule_ReplyWithSimpleString(ctx, "attribute");
    reply_with_name(ctx, index->fields[i]);
    RedisModule_ReplyWithSimpleString(ctx, "type");
    RedisModule_ReplyWithSimpleString(ctx, is_vector ? "VECTOR" : "TEXT");
    if (is_vector) {
      /* The vector parameters, as module versions that report them write them. */
      RedisModule_ReplyWithSimpleString(ctx, "data_type");
      RedisModule_ReplyWithSimpleString(ctx, "FLOAT32");
      RedisModule_ReplyWithSimpleString(ctx, "dim");
      RedisModule_ReplyWithLongLong(ctx, (long long)index->dimension);
      RedisModule_ReplyWithSimpleString(ctx, "distance_metric");
      RedisModule_ReplyWithSimpleString(ctx, "COSINE");
    } else {
      RedisModule_ReplyWithSimpleString(ctx, "WEIGHT");
      RedisModule_ReplyWithDouble(ctx, 1);
    }
  }
  RedisModule_ReplyWithSimpleString(ctx, "num_docs");
  RedisModule_ReplyWithDouble(ctx, (double)documents);
  RedisModule_ReplyWithSimpleString(ctx, "hash_indexing_failures");
  RedisModule_ReplyWithDouble(ctx, (double)failures);
  RedisModule_ReplyWithSimpleString(ctx, "indexing");
  /* Nothing is indexed in the background, so indexing is always 0 and percent_indexed always 1. */
  RedisModule_ReplyWithDouble(ctx, 0);
  RedisModule_ReplyWithSimpleString(ctx, "percent_indexed");
  RedisModule_ReplyWithDouble(ctx, 1);
  return REDISMODULE_OK;
}

/* ---- FT.SEARCH ---- */

typedef struct {
  Slice k_text;   /* a number, or $name of a parameter */
  Slice field;    /* without the @ */
  Slice vector_parameter; /* without the $ */
  Slice alias;    /* the name the distance is returned under */
} KnnQuery;

static void skip_spaces(Slice *text) {
  /* Only spaces and tabs count as blanks. */
  while (text->length > 0 && (*text->data == ' ' || *text->data == '\t')) {
    text->data++;
    text->length--;
  }
}

/* Case-sensitive literal match; the text advances only when it matches. */
static int consume(Slice *text, const char *expected) {
  size_t length = strlen(expected);
  if (text->length < length || memcmp(text->data, expected, length) != 0) return 0;
  text->data += length;
  text->length -= length;
  return 1;
}

/* Parses "*=>[KNN <k> @<field> $<param> [AS <alias>]]"; returns 0 for any other query. */
static int parse_knn_query(Slice query, KnnQuery *knn) {
  skip_spaces(&query);
  if (!consume(&query, "*")) return 0;
  skip_spaces(&query);
  if (!consume(&query, "=>")) return 0;
  skip_spaces(&query);
  if (!consume(&query, "[")) return 0;
  /* Valid queries use 4 or 6 tokens; the loop stops at the array's capacity of seven, and any
     count other than 4 or 6 is rejected after the loop. */
  Slice tokens[7];
  size_t token_count = 0;
  for (;;) {
    skip_spaces(&query);
    if (consume(&query, "]")) break;
    if (query.length == 0 || token_count == 7) return 0;
    /* A token ends at a space, a tab or ']', so "$vec]" yields "$vec" and leaves the bracket to
       close the list. */
    Slice token = {query.data, 0};
    while (token.length < query.length && query.data[token.length] != ' ' && query.data[token.length] != '\t' &&
           query.data[token.length] != ']')
      token.length++;
    tokens[token_count++] = token;
    query.data += token.length;
    query.length -= token.length;
  }
  skip_spaces(&query);
  /* "*=>[KNN 10 @emb $vec AS dist]" gives the six tokens KNN, 10, @emb, $vec, AS, dist; any text
     after the closing bracket fails. */
  if (query.length != 0 || (token_count != 4 && token_count != 6)) return 0;
  if (!slice_equals_keyword(tokens[0], "KNN")) return 0;
  /* '@' and '$' must each be followed by at least one character. */
  if (tokens[2].length < 2 || tokens[2].data[0] != '@') return 0;
  if (tokens[3].length < 2 || tokens[3].data[0] != '$') return 0;
  /* k is not checked here; resolve_knn reads it as a number or a $parameter. */
  knn->k_text = tokens[1];
  knn->field = (Slice){tokens[2].data + 1, tokens[2].length - 1};
  knn->vector_parameter = (Slice){tokens[3].data + 1, tokens[3].length - 1};
  if (token_count == 6) {
    if (!slice_equals_keyword(tokens[4], "AS")) return 0;
    knn->alias = tokens[5];
  } else {
    knn->alias = (Slice){NULL, 0}; /* the caller names it __<field>_score, as the real module does */
  }
  return 1;
}

typedef struct {
  Slice query;
  Slice *parameters; /* name, value, name, value ... */
  size_t parameter_count;
  /* Set to 1 by command_search when no DIALECT is given. */
  long long dialect;
  /* Tells "RETURN 0" (keys only) apart from no RETURN at all (every field). */
  int has_return;
  Slice *return_fields;
  size_t return_count;
  /* LIMIT's offset and count; 0 and DEFAULT_PAGE_SIZE when LIMIT is absent. */
  long long offset;
  long long page_size;
} SearchRequest;

static const Slice *find_parameter(const SearchRequest *request, Slice name) {
  /* Names are compared without the '$'; the first matching pair wins. */
  for (size_t i = 0; i + 1 < request->parameter_count; i += 2)
    if (slice_equals(request->parameters[i], name)) return &request->parameters[i + 1];
  return NULL;
}

/* Reads the options after the query, in any order; returns the error text or NULL. The slices
 * point into argv and live as long as the command. */
static const char *parse_search_options(RedisModuleString **argv, int argc, SearchRequest *request,
                                        Slice *unknown_argument) {
  /* Options start after the index name and the query, at argv[3]. */
  for (int i = 3; i < argc;) {
    Slice option = argument(argv, i);
    long long count = 0;
    if (slice_equals_keyword(option, "PARAMS")) {
      /* count must be even and at most argc - i - 2, so every name has its value: "PARAMS 2 vec
         <blob>". */
      if (i + 1 >= argc || !parse_integer(argument(argv, i + 1), &count) || count < 0 || count % 2 != 0 ||
          count > argc - i - 2)
        return ERROR_PARAMS;
      /* Reallocating the same array makes a repeated PARAMS replace the earlier list; the + 1
         keeps the size nonzero for PARAMS 0, and the initial NULL makes the first call allocate. */
      request->parameters = (Slice *)realloc(request->parameters, (size_t)count * sizeof(Slice) + 1);
      if (request->parameters == NULL) abort();
      for (long long p = 0; p < count; p++) request->parameters[p] = argument(argv, i + 2 + (int)p);
      request->parameter_count = (size_t)count;
      i += 2 + (int)count;
    } else if (slice_equals_keyword(option, "DIALECT")) {
      if (i + 1 >= argc || !parse_integer(argument(argv, i + 1), &request->dialect) || request->dialect < 1 ||
          request->dialect > 4)
        return ERROR_DIALECT;
      i += 2;
    } else if (slice_equals_keyword(option, "RETURN")) {
      /* RETURN lists field names only, so its count need not be even. */
      if (i + 1 >= argc || !parse_integer(argument(argv, i + 1), &count) || count < 0 || count > argc - i - 2)
        return ERROR_RETURN;
      request->return_fields = (Slice *)realloc(request->return_fields, (size_t)count * sizeof(Slice) + 1);
      if (request->return_fields == NULL) abort();
      for (long long f = 0; f < count; f++) request->return_fields[f] = argument(argv, i + 2 + (int)f);
      request->return_count = (size_t)count;
      request->has_return = 1;
      i += 2 + (int)count;
    } else if (slice_equals_keyword(option, "LIMIT")) {
      /* Both numbers must be non-negative; LIMIT 0 0 is accepted and yields an empty page. */
      if (i + 2 >= argc || !parse_integer(argument(argv, i + 1), &request->offset) ||
          !parse_integer(argument(argv, i + 2), &request->page_size) || request->offset < 0 ||
          request->page_size < 0)
        return ERROR_LIMIT;
      i += 3;
    } else {
      *unknown_argument = option;
      return ERROR_UNKNOWN_ARGUMENT;
    }
  }
  return NULL;
}

static float read_float32_le(const unsigned char *bytes) {
  /* Bytes are assembled least significant first, so the result does not depend on host byte order;
     memcpy then reinterprets the bits as a float. */
  uint32_t bits = (uint32_t)bytes[0] | (uint32_t)bytes[1] << 8 | (uint32_t)bytes[2] << 16 | (uint32_t)bytes[3] << 24;
  float value;
  memcpy(&value, &bits, sizeof value);
  return value;
}

/* Decodes a FLOAT32 blob and scales it to unit length, as the real cosine index stores vectors;
 * a zero vector stays zero (it is at distance 1 from everything). */
static void decode_unit_vector(Slice blob, float *out, size_t dimension) {
  float norm = 0.0f;
  for (size_t i = 0; i < dimension; i++) {
    out[i] = read_float32_le((const unsigned char *)blob.data + i * FLOAT32_SIZE);
    norm += out[i] * out[i];
  }
  norm = sqrtf(norm);
  /* For (3, 4) the norm is 5 and the stored vector (0.6, 0.8). */
  if (norm > 0.0f)
    for (size_t i = 0; i < dimension; i++) out[i] /= norm;
}

/* Cosine distance in 32-bit arithmetic like the real index: 1 - <a, b> of unit vectors. */
static float cosine_distance(const float *a, const float *b, size_t dimension) {
  float product = 0.0f;
  for (size_t i = 0; i < dimension; i++) product += a[i] * b[i];
  /* For unit vectors the result runs from 0 for the same direction to 2 for opposite ones; a zero
     vector gives product 0 and distance 1. */
  return 1.0f - product;
}

/* The real module prints whole numbers as integers and others with 12 significant digits. */
static size_t format_distance(float distance, char *buffer, size_t size) {
  double value = distance;
  long long whole = (long long)value;
  /* 0 prints "0" and 0.25 prints "0.25"; the float is widened to double first, so 0.1f prints as
     "0.10000000149". */
  int written = (double)whole == value ? snprintf(buffer, size, "%lld", whole) : snprintf(buffer, size, "%.12g", value);
  /* A negative snprintf result becomes a zero length. */
  return written < 0 ? 0 : (size_t)written;
}

typedef struct {
  Slice key;
  float distance;
} Neighbour;

static int compare_neighbours(const void *left, const void *right) {
  const Neighbour *a = left, *b = right;
  /* Ascending distance; ties are ordered by key bytes and then by length, so "doc:1" sorts before
     "doc:10" at equal distance. */
  if (a->distance != b->distance) return a->distance < b->distance ? -1 : 1;
  size_t common = a->key.length < b->key.length ? a->key.length : b->key.length;
  int order = memcmp(a->key.data, b->key.data, common);
  if (order != 0) return order;
  return (a->key.length > b->key.length) - (a->key.length < b->key.length);
}

/* Writes one hit's field/value array: the RETURN fields that the hit has, in RETURN order, or
 * every hash field and the distance when the request named none. */
static void reply_with_hit_fields(RedisModuleCtx *ctx, const SearchRequest *request, Slice alias,
                                  const Neighbour *hit) {
  char distance_text[64];
  size_t distance_length = format_distance(hit->distance, distance_text, sizeof distance_text);
  /* The hash is fetched again and may be gone since the scan; then only the distance can be
     written. */
  RedisModuleCallReply *hash = fetch_hash(ctx, hit->key);
  long written = 0;
  /* Skipped fields make the element count unknown in advance, so it is announced at the end. */
  RedisModule_ReplyWithArray(ctx, REDISMODULE_POSTPONED_ARRAY_LEN);
  if (request->has_return) {
    for (size_t f = 0; f < request->return_count; f++) {
      Slice field = request->return_fields[f];
      /* A RETURN name equal to the alias yields the distance text, so "RETURN 2 title dist" gives
         title's value and then the distance. */
      Slice value = slice_equals(field, alias) ? (Slice){distance_text, distance_length}
                    : hash != NULL            ? hash_field(hash, field)
                                              : (Slice){NULL, 0};
      /* Fields the hash lacks are left out, not written as null. */
      if (value.data == NULL) continue;
      RedisModule_ReplyWithStringBuffer(ctx, field.data, field.length);
      RedisModule_ReplyWithStringBuffer(ctx, value.data, value.length);
      written += 2;
    }
  } else {
    /* Without RETURN the distance comes first, then every hash field in HGETALL order. */
    RedisModule_ReplyWithStringBuffer(ctx, alias.data, alias.length);
    RedisModule_ReplyWithStringBuffer(ctx, distance_text, distance_length);
    written += 2;
    size_t length = hash != NULL ? RedisModule_CallReplyLength(hash) : 0;
    for (size_t i = 0; i + 1 < length; i += 2) {
      Slice field = reply_string(hash, i);
      Slice value = reply_string(hash, i + 1);
      RedisModule_ReplyWithStringBuffer(ctx, field.data, field.length);
      RedisModule_ReplyWithStringBuffer(ctx, value.data, value.length);
      written += 2;
    }
  }
  /* written counts names and values alike, matching the elements sent. */
  RedisModule_ReplySetArrayLength(ctx, written);
  if (hash != NULL) RedisModule_FreeCallReply(hash);
}

/* Resolves the query against the index and the parameters; returns the error text or NULL. */
static const char *resolve_knn(const SearchIndex *index, const SearchRequest *request, const KnnQuery *knn,
                               long long *k, Slice *query_vector) {
  /* The field after '@' must be the index's VECTOR field; an index without one refuses every
     query. */
  if (index->vector_field.length == 0 || !slice_equals(knn->field, index->vector_field)) return ERROR_QUERY_FIELD;
  /* dialect defaults to 1, so a KNN query fails unless DIALECT 2 or higher is given. */
  if (request->dialect < 2) return ERROR_QUERY_DIALECT;
  Slice k_text = knn->k_text;
  /* "KNN $K @emb $vec ... PARAMS 4 K 5 vec <blob>" looks up K and reads k = 5. */
  if (k_text.length > 0 && k_text.data[0] == '$') {
    const Slice *value = find_parameter(request, (Slice){k_text.data + 1, k_text.length - 1});
    if (value == NULL) return ERROR_QUERY_PARAMETER;
    k_text = *value;
  }
  /* k = 0 is accepted and yields no hits. */
  if (!parse_integer(k_text, k) || *k < 0) return ERROR_QUERY_K;
  const Slice *vector = find_parameter(request, knn->vector_parameter);
  if (vector == NULL) return ERROR_QUERY_PARAMETER;
  *query_vector = *vector;
  return NULL;
}

static int run_search(RedisModuleCtx *ctx, const SearchIndex *index, const SearchRequest *request,
                      const KnnQuery *knn, long long k, Slice query_vector, Slice alias) {
  KeyList keys;
  if (!list_prefix_keys(ctx, index, &keys)) return RedisModule_ReplyWithError(ctx, ERROR_KEYSPACE);
  size_t dimension = index->dimension;
  float *query = checked_malloc(dimension * sizeof(float));
  float *candidate = checked_malloc(dimension * sizeof(float));
  /* One slot per listed key bounds the number of neighbours; an empty list gets a 1-byte
     allocation. */
  Neighbour *neighbours = checked_malloc(keys.count * sizeof(Neighbour));
  size_t neighbour_count = 0;
  /* command_search has already checked that the query blob holds exactly dimension * 4 bytes. */
  decode_unit_vector(query_vector, query, dimension);
  for (size_t i = 0; i < keys.count; i++) {
    RedisModuleCallReply *hash = fetch_hash(ctx, keys.keys[i]);
    if (hash == NULL) continue;
    /* Only HASH_INDEXED hashes compete, so a candidate vector is always exactly dimension * 4
       bytes; documents without the vector field are skipped below. */
    if (classify_hash(index, hash) == HASH_INDEXED) {
      Slice vector = hash_field(hash, knn->field);
      if (vector.data != NULL) {
        decode_unit_vector(vector, candidate, dimension);
        /* The key slice points into keys.reply, so the key list is freed only after the reply is
           written. */
        neighbours[neighbour_count++] = (Neighbour){keys.keys[i], cosine_distance(query, candidate, dimension)};
      }
    }
    RedisModule_FreeCallReply(hash);
  }
  free(query);
  free(candidate);
  qsort(neighbours, neighbour_count, sizeof(Neighbour), compare_neighbours);

  /* With 25 neighbours, k = 10 and LIMIT 5 10: total 10, first 5, page min(5, 10) = 5, the sixth
     to tenth hits; an offset of 20 gives first 10 and page 0. */
  size_t total = (size_t)k < neighbour_count ? (size_t)k : neighbour_count;
  size_t first = (size_t)request->offset < total ? (size_t)request->offset : total;
  size_t page = total - first < (size_t)request->page_size ? total - first : (size_t)request->page_size;
  /* RETURN 0 sends keys only, with no field array per hit. */
  int with_fields = !request->has_return || request->return_count > 0; /* RETURN 0: keys only */

  /* One element for the total, then per hit its key and, unless keys only, its field array. */
  RedisModule_ReplyWithArray(ctx, (long)(1 + page * (with_fields ? 2 : 1)));
  /* The total reports min(k, matches), not the page size. */
  RedisModule_ReplyWithLongLong(ctx, (long long)total);
  for (size_t i = first; i < first + page; i++) {
    RedisModule_ReplyWithStringBuffer(ctx, neighbours[i].key.data, neighbours[i].key.length);
    if (with_fields) reply_with_hit_fields(ctx, request, alias, &neighbours[i]);
  }
  free(neighbours);
  free_key_list(&keys);
  return REDISMODULE_OK;
}

static int command_search(RedisModuleCtx *ctx, RedisModuleString **argv, int argc) {
  if (argc < 3) return RedisModule_WrongArity(ctx);
  SearchIndex *index = find_index(argument(argv, 1));
  if (index == NULL) return RedisModule_ReplyWithError(ctx, ERROR_UNKNOWN_INDEX);

  /* The designated initializer zeroes the rest: no parameters, no RETURN, offset 0. */
  SearchRequest request = {.query = argument(argv, 2), .dialect = 1, .page_size = DEFAULT_PAGE_SIZE};
  Slice unknown_argument = {NULL, 0};
  KnnQuery knn;
  long long k = 0;
  Slice query_vector = {NULL, 0};
  /* Shared by the blob-size message and the quoted unknown-argument message. */
  char error_text[256];
  const char *error = parse_search_options(argv, argc, &request, &unknown_argument);
  /* Checks run in order: options, query syntax, resolution against the index, blob size; the query
     is read after the options because resolving it needs PARAMS and DIALECT. */
  if (error == NULL && !parse_knn_query(request.query, &knn)) error = ERROR_QUERY_SYNTAX;
  if (error == NULL) error = resolve_knn(index, &request, &knn, &k, &query_vector);
  /* With DIM 3 a 16-byte blob is refused with sizes 16 and 12. */
  if (error == NULL && query_vector.length != index->dimension * FLOAT32_SIZE) {
    snprintf(error_text, sizeof error_text, ERROR_BLOB_SIZE_TEMPLATE, query_vector.length,
             index->dimension * FLOAT32_SIZE);
    error = error_text;
  }
  /* The word is quoted only when it is under 64 bytes and has no CR or LF, which an error line
     cannot carry; otherwise the plain text is sent. */
  if (error == ERROR_UNKNOWN_ARGUMENT && unknown_argument.length < 64 &&
      memchr(unknown_argument.data, '\n', unknown_argument.length) == NULL &&
      memchr(unknown_argument.data, '\r', unknown_argument.length) == NULL) {
    snprintf(error_text, sizeof error_text, "%s `%.*s`", ERROR_UNKNOWN_ARGUMENT, (int)unknown_argument.length,
             unknown_argument.data);
    error = error_text;
  }

  int status;
  if (error != NULL) {
    status = RedisModule_ReplyWithError(ctx, error);
  } else {
    char default_alias[300];
    Slice alias = knn.alias;
    if (alias.data == NULL) {
      /* Without AS the alias is "__<field>_score", for a field emb "__emb_score". */
      int length = snprintf(default_alias, sizeof default_alias, "__%.*s_score", (int)knn.field.length, knn.field.data);
      /* snprintf returns the untruncated length, so the alias length is clamped to the 299 bytes
         actually written. */
      alias = (Slice){default_alias, length < (int)sizeof default_alias ? (size_t)length : sizeof default_alias - 1};
    }
    status = run_search(ctx, index, &request, &knn, k, query_vector, alias);
  }
  /* Runs on error and success alike; free accepts the NULL left when PARAMS or RETURN was absent. */
  free(request.parameters);
  free(request.return_fields);
  return status;
}

/* ---- FT.DROPINDEX ---- */

static int command_drop_index(RedisModuleCtx *ctx, RedisModuleString **argv, int argc) {
  /* FT.DROPINDEX <name> or FT.DROPINDEX <name> DD. */
  if (argc != 2 && argc != 3) return RedisModule_WrongArity(ctx);
  int delete_documents = argc == 3;
  /* DD is matched without regard to ASCII case; any other third argument is refused before the
     index is looked up. */
  if (delete_documents && !slice_equals_keyword(argument(argv, 2), "DD"))
    return RedisModule_ReplyWithError(ctx, ERROR_DROP_ARGUMENT);
  SearchIndex *index = find_index(argument(argv, 1));
  if (index == NULL) return RedisModule_ReplyWithError(ctx, ERROR_UNKNOWN_INDEX);

  if (delete_documents) {
    KeyList keys;
    /* When the keys cannot be listed the index stays registered. */
    if (!list_prefix_keys(ctx, index, &keys)) return RedisModule_ReplyWithError(ctx, ERROR_KEYSPACE);
    for (size_t i = 0; i < keys.count; i++) {
      RedisModuleCallReply *hash = fetch_hash(ctx, keys.keys[i]);
      if (hash == NULL) continue;
      /* DD deletes the indexed documents only, as the real module does. */
      int indexed = classify_hash(index, hash) == HASH_INDEXED;
      /* Only the classification is needed, so the hash reply is freed before the DEL. */
      RedisModule_FreeCallReply(hash);
      if (indexed) {
        RedisModuleCallReply *deleted = RedisModule_Call(ctx, "DEL", "b", keys.keys[i].data, keys.keys[i].length);
        /* The DEL reply is discarded; a failed delete does not stop the drop. */
        if (deleted != NULL) RedisModule_FreeCallReply(deleted);
      }
    }
    free_key_list(&keys);
  }
  /* Unlinking first means the registry never points at a freed node. */
  unlink_index(index);
  free_index(index);
  return RedisModule_ReplyWithSimpleString(ctx, "OK");
}

/* ---- registration ---- */

/* The one symbol the server looks up; everything else stays hidden. */
__attribute__((visibility("default"))) int RedisModule_OnLoad(RedisModuleCtx *ctx, RedisModuleString **argv,
                                                              int argc);

int RedisModule_OnLoad(RedisModuleCtx *ctx, RedisModuleString **argv, int argc) {
  (void)argv;
  (void)argc;
  /* Resolves the API pointers and registers the module; fails when an entry is missing or the name
     is already taken. */
  if (redis_module_init(ctx, MODULE_NAME, MODULE_VERSION, REDISMODULE_APIVER_1) != REDISMODULE_OK)
    return REDISMODULE_ERR;
  /* Key positions 0, 0, 0 declare no key arguments; the hashes are reached through
     RedisModule_Call instead. */
  if (RedisModule_CreateCommand(ctx, "FT.CREATE", command_create, "write deny-oom", 0, 0, 0) != REDISMODULE_OK ||
      RedisModule_CreateCommand(ctx, "FT.INFO", command_info, "readonly", 0, 0, 0) != REDISMODULE_OK ||
      RedisModule_CreateCommand(ctx, "FT.SEARCH", command_search, "readonly", 0, 0, 0) != REDISMODULE_OK ||
      RedisModule_CreateCommand(ctx, "FT.DROPINDEX", command_drop_index, "write", 0, 0, 0) != REDISMODULE_OK)
    return REDISMODULE_ERR;
  return REDISMODULE_OK;
}
