/*
 * Checks a minisign signature over a block of data and extracts the version named in its trusted
 * comment. Key and signature each arrive as base64 of a whole minisign file, so they are decoded
 * twice: once for the file, then again for the lines inside it. The order of checks matters:
 * layout, key id, the signature over the data, then the second signature over the comment. The
 * comment is searched for a version only after both signatures hold, so the version returned is
 * one the key holder signed.
 */
#include "app/updater_signature.h"

#include <openssl/evp.h>

#include <array>
#include <memory>
#include <vector>

namespace app::updater {
namespace {

// A decoded key is 2 algorithm bytes, the id and the key, 42 bytes in all; a decoded signature is
// 2 + 8 + 64 = 74.
constexpr std::size_t kKeyIdSize = 8;
constexpr std::size_t kPublicKeySize = 32;
constexpr std::size_t kSignatureSize = 64;

int base64_value(char c) {
  if (c >= 'A' && c <= 'Z') return c - 'A';
  if (c >= 'a' && c <= 'z') return c - 'a' + 26;
  if (c >= '0' && c <= '9') return c - '0' + 52;
  if (c == '+') return 62;
  if (c == '/') return 63;
  // Spaces, line breaks and a misplaced '=' end up here too, so wrapped base64 is refused.
  return -1;
}

// Splits a minisign file into its lines; a final line feed and carriage returns before line feeds are not
// part of a line.
std::vector<std::string_view> lines_of(std::string_view text) {
  // The views point into the caller's text, which must outlive them. Empty lines in the middle are
  // kept, so callers can rely on line positions.
  std::vector<std::string_view> lines;
  while (!text.empty()) {
    auto end = text.find('\n');
    auto line = text.substr(0, end);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    lines.push_back(line);
    if (end == std::string_view::npos) break;
    text.remove_prefix(end + 1);
  }
  return lines;
}

// Reads 32 bytes at `key`, so the caller must have checked its length. No digest is named because
// Ed25519 does its own hashing and takes the message in one call. Only a result of exactly 1
// counts as valid, since OpenSSL reports errors with other values.
bool ed25519_verify(const unsigned char* key, std::string_view signature, std::string_view message) {
  std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)> pkey(
      EVP_PKEY_new_raw_public_key(EVP_PKEY_ED25519, nullptr, key, kPublicKeySize), &EVP_PKEY_free);
  std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> ctx(EVP_MD_CTX_new(), &EVP_MD_CTX_free);
  if (!pkey || !ctx || EVP_DigestVerifyInit(ctx.get(), nullptr, nullptr, nullptr, pkey.get()) != 1) return false;
  return EVP_DigestVerify(ctx.get(), reinterpret_cast<const unsigned char*>(signature.data()), signature.size(),
                          reinterpret_cast<const unsigned char*>(message.data()), message.size()) == 1;
}

std::optional<std::string> blake2b512(std::string_view data) {
  std::array<unsigned char, EVP_MAX_MD_SIZE> digest{};
  unsigned int size = 0;
  if (EVP_Digest(data.data(), data.size(), digest.data(), &size, EVP_blake2b512(), nullptr) != 1) return std::nullopt;
  return std::string(reinterpret_cast<const char*>(digest.data()), size);
}

std::string hex_key_id(std::string_view id) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  // minisign shows key ids as the little-endian number they are.
  for (auto it = id.rbegin(); it != id.rend(); ++it) {
    auto byte = static_cast<unsigned char>(*it);
    out += kHex[byte >> 4];
    out += kHex[byte & 15];
  }
  return out;
}

}  // namespace

// Turns each four characters into up to three bytes. Empty text decodes to an empty string, not to
// none, so callers check the length they need.
std::optional<std::string> decode_base64(std::string_view text) {
  if (text.size() % 4 != 0) return std::nullopt;
  std::string out;
  out.reserve(text.size() / 4 * 3);
  for (std::size_t i = 0; i < text.size(); i += 4) {
    int v[4];
    int padding = 0;
    for (int j = 0; j < 4; ++j) {
      char c = text[i + j];
      // Padding is accepted only as the third or fourth character of the last group.
      if (c == '=' && i + 4 == text.size() && j >= 2) {
        v[j] = 0;
        ++padding;
        continue;
      }
      if (padding > 0) return std::nullopt;  // data after padding
      v[j] = base64_value(c);
      if (v[j] < 0) return std::nullopt;
    }
    // For "QQ==" the values 16, 16, 0, 0 give 0x410000; two paddings leave just the top byte, "A".
    std::uint32_t n = (v[0] << 18) | (v[1] << 12) | (v[2] << 6) | v[3];
    out += static_cast<char>(n >> 16);
    if (padding < 2) out += static_cast<char>((n >> 8) & 0xff);
    if (padding < 1) out += static_cast<char>(n & 0xff);
  }
  return out;
}

util::Expected<VerifiedSignature> verify_signature(std::string_view data, std::string_view public_key,
                                                   std::string_view signature) {
  auto key_file = decode_base64(public_key);
  auto key_lines = key_file ? lines_of(*key_file) : std::vector<std::string_view>{};
  // The first line is a comment and is skipped; the key is on the second.
  auto key = key_lines.size() >= 2 ? decode_base64(key_lines[1]) : std::nullopt;
  if (!key || key->size() != 2 + kKeyIdSize + kPublicKeySize || key->substr(0, 2) != "Ed") {
    return util::fail(util::ErrorKind::invalid_argument, "the update public key is not a valid minisign public key");
  }

  auto signature_file = decode_base64(signature);
  if (!signature_file) return util::fail(util::ErrorKind::invalid_argument, "the update signature is not valid base64");
  auto lines = lines_of(*signature_file);
  constexpr std::string_view kTrusted = "trusted comment: ";
  if (lines.size() < 4 || !lines[2].starts_with(kTrusted)) {
    return util::fail(util::ErrorKind::invalid_argument, "the update signature is not a minisign signature");
  }
  auto signed_part = decode_base64(lines[1]);
  auto global = decode_base64(lines[3]);
  if (!signed_part || signed_part->size() != 2 + kKeyIdSize + kSignatureSize || !global ||
      global->size() != kSignatureSize) {
    return util::fail(util::ErrorKind::invalid_argument, "the update signature is not a minisign signature");
  }
  std::string_view algorithm = std::string_view(*signed_part).substr(0, 2);
  std::string_view key_id = std::string_view(*signed_part).substr(2, kKeyIdSize);
  std::string_view bytes_signature = std::string_view(*signed_part).substr(2 + kKeyIdSize);
  // The id only tells which key was used, which allows a clearer refusal; the proof is the
  // verification below.
  if (key_id != std::string_view(*key).substr(2, kKeyIdSize)) {
    return util::fail(util::ErrorKind::denied, "the update was signed with another key (key id " + hex_key_id(key_id) +
                                                   ") than the one this program trusts (key id " +
                                                   hex_key_id(key->substr(2, kKeyIdSize)) + ")");
  }
  const auto* raw_key = reinterpret_cast<const unsigned char*>(key->data() + 2 + kKeyIdSize);
  bool valid = false;
  // The two spellings differ only in case: "Ed" signs the data itself, "ED" its BLAKE2b-512
  // digest. A failed digest leaves `valid` false.
  if (algorithm == "Ed") {
    valid = ed25519_verify(raw_key, bytes_signature, data);
  } else if (algorithm == "ED") {
    auto digest = blake2b512(data);
    valid = digest && ed25519_verify(raw_key, bytes_signature, *digest);
  } else {
    return util::fail(util::ErrorKind::invalid_argument, "the update signature uses an unknown signature algorithm");
  }
  if (!valid) return util::fail(util::ErrorKind::denied, "the update signature does not match the downloaded archive");

  std::string comment(lines[2].substr(kTrusted.size()));
  // The second signature covers the 64 signature bytes followed by the comment without its prefix.
  // This ties the comment to this very signature, so one taken from another release does not
  // verify.
  if (!ed25519_verify(raw_key, *global, std::string(bytes_signature) + comment)) {
    return util::fail(util::ErrorKind::denied,
                      "the update signature's trusted comment was not signed with the update key");
  }
  VerifiedSignature verified{comment, std::nullopt};
  std::string_view rest = comment;
  // Walks the tab-separated fields and stops at the first version: "timestamp:1", a tab and
  // "version:v1.2.0" give "1.2.0". Without such a field `signed_version` stays empty, and the
  // caller decides whether that is acceptable.
  while (true) {
    auto tab = rest.find('\t');
    std::string_view field = rest.substr(0, tab);
    if (field.starts_with("version:")) {
      field.remove_prefix(8);
      // Drops every leading 'v'. When nothing else is left the search returns npos, and the
      // minimum limits the removal to the field's length.
      field.remove_prefix(std::min(field.find_first_not_of('v'), field.size()));
      verified.signed_version = std::string(field);
      break;
    }
    if (tab == std::string_view::npos) break;
    rest.remove_prefix(tab + 1);
  }
  return verified;
}

}  // namespace app::updater
