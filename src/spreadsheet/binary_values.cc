/*
 * Turns raw fields of binary workbooks into the program's own types: strings become UTF-8, error
 * bytes become codes and packed numbers become values. The functions are independent and keep no
 * state. Malformed text still yields output, while an unknown error byte yields nothing.
 */
#include "spreadsheet/binary_values.h"

#include <cstring>

namespace spreadsheet {

namespace {

// Windows-1252 0x80-0x9F; 0 marks the five unassigned bytes, read as Latin-1 control characters.
constexpr char16_t kCp1252High[32] = {0x20AC, 0,      0x201A, 0x0192, 0x201E, 0x2026, 0x2020, 0x2021,
                                      0x02C6, 0x2030, 0x0160, 0x2039, 0x0152, 0,      0x017D, 0,
                                      0,      0x2018, 0x2019, 0x201C, 0x201D, 0x2022, 0x2013, 0x2014,
                                      0x02DC, 0x2122, 0x0161, 0x203A, 0x0153, 0,      0x017E, 0x0178};

}  // namespace

std::string utf16le_to_utf8(std::string_view bytes) {
  std::string out;
  out.reserve(bytes.size());
  // A last odd byte has no partner and is dropped.
  for (std::size_t i = 0; i + 1 < bytes.size(); i += 2) {
    char32_t unit = static_cast<unsigned char>(bytes[i]) | (static_cast<unsigned char>(bytes[i + 1]) << 8);
    if (unit >= 0xD800 && unit < 0xDC00 && i + 3 < bytes.size()) {
      const char32_t low = static_cast<unsigned char>(bytes[i + 2]) | (static_cast<unsigned char>(bytes[i + 3]) << 8);
      if (low >= 0xDC00 && low < 0xE000) {
        // Each half carries ten bits: D83D DE00 gives 0x10000 + (0x3D << 10) + 0x200 = U+1F600.
        append_utf8(out, 0x10000 + ((unit - 0xD800) << 10) + (low - 0xDC00));
        i += 2;
        continue;
      }
    }
    if (unit >= 0xD800 && unit < 0xE000) unit = 0xFFFD;
    append_utf8(out, unit);
  }
  return out;
}

std::string cp1252_to_utf8(std::string_view bytes) {
  std::string out;
  out.reserve(bytes.size());
  for (char byte : bytes) {
    const auto b = static_cast<unsigned char>(byte);
    char32_t c = b;
    // Bytes with a zero entry keep their own value, so 0x81 becomes U+0081.
    if (b >= 0x80 && b < 0xA0 && kCp1252High[b - 0x80] != 0) c = kCp1252High[b - 0x80];
    append_utf8(out, c);
  }
  return out;
}

std::optional<ErrorCode> error_from_code(std::uint8_t code) {
  switch (code) {
    case 0x00: return ErrorCode::Null;
    case 0x07: return ErrorCode::Div0;
    case 0x0F: return ErrorCode::Value;
    case 0x17: return ErrorCode::Ref;
    case 0x1D: return ErrorCode::Name;
    case 0x24: return ErrorCode::Num;
    case 0x2A: return ErrorCode::NA;
    case 0x2B: return ErrorCode::Data;
    default: return std::nullopt;
  }
}

Value rk_value(std::uint32_t rk) {
  const bool hundredths = (rk & 1) != 0;
  if (rk & 2) {
    // The signed shift drops the two flag bits and keeps the sign. 0xC0E7 has both flags set and
    // holds 12345, giving 123.45.
    const std::int32_t integer = static_cast<std::int32_t>(rk) >> 2;
    return hundredths ? Value::of_float(integer / 100.0) : Value::of_int(integer);
  }
  // The flag bits must be cleared before the rest becomes the upper half of the double: 0x3FF00000
  // gives 1.0, and 0x3FF00001 gives 0.01.
  const std::uint64_t bits = static_cast<std::uint64_t>(rk & 0xFFFFFFFC) << 32;
  double number = 0;
  std::memcpy(&number, &bits, 8);
  return Value::of_float(hundredths ? number / 100.0 : number);
}

}  // namespace spreadsheet
