// Test helpers: byte strings written as hex text ("0A 08 01").
#ifndef QUELM_SCHEMA_TESTS_CPP_SUPPORT_HEX_BYTES_H_
#define QUELM_SCHEMA_TESTS_CPP_SUPPORT_HEX_BYTES_H_

#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

namespace quelm_schema::test {

// Bytes of hex text; whitespace between bytes is ignored.
inline std::vector<uint8_t> HexBytes(std::string_view hex) {
  std::vector<uint8_t> out;
  std::string digits;
  for (char c : hex) {
    if (c == ' ' || c == '\n') continue;
    digits.push_back(c);
    if (digits.size() == 2) {
      out.push_back(static_cast<uint8_t>(std::strtoul(digits.c_str(), nullptr, 16)));
      digits.clear();
    }
  }
  if (!digits.empty()) std::abort();  // odd digit count is a typo in a test
  return out;
}

inline std::string HexString(std::string_view hex) {
  const std::vector<uint8_t> bytes = HexBytes(hex);
  return std::string(bytes.begin(), bytes.end());
}

inline std::string_view AsView(const std::vector<uint8_t>& bytes) {
  return std::string_view(reinterpret_cast<const char*>(bytes.data()),
                          bytes.size());
}

}  // namespace quelm_schema::test

#endif  // QUELM_SCHEMA_TESTS_CPP_SUPPORT_HEX_BYTES_H_
