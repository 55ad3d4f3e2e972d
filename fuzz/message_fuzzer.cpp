// The message readers: the stored-message reader must give message_from_json's result, value or
// error text, for every input; a message read back from its own JSON text is the same message.
#include <string>

#include "conversation/message.hpp"
#include "fuzz_support.hpp"
#include "memory/stored_message.hpp"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  auto general = orvane::message_from_json(text);
  auto stored = orvane::read_stored_message(text);
  FUZZ_CHECK(general.ok() == stored.ok());
  if (!general.ok()) {
    FUZZ_CHECK(general.error() == stored.error());
    return 0;
  }
  FUZZ_CHECK(*general == *stored);
  std::string written = orvane::message_to_json(*general);
  auto reread = orvane::read_stored_message(written);
  FUZZ_CHECK(reread.ok());
  FUZZ_CHECK(orvane::message_to_json(*reread) == written);
  return 0;
}
