// Verifies an update archive's minisign signature against the program's public key: the plain Ed25519 form
// ("Ed") and the pre-hashed one ("ED", Ed25519 over the BLAKE2b-512 digest of the bytes), then the global
// signature over the trusted comment, so that the comment's "version:" field can be believed.
#pragma once

#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include "util/error.h"

namespace app::updater {

struct VerifiedSignature {
  std::string trusted_comment;
  // The "version:" field of the trusted comment with any leading "v" dropped; none when there is no such field.
  std::optional<std::string> signed_version;
};

// `public_key` is the base64 text of a two-line minisign public-key file; `signature` the base64 text of a
// minisign signature file. Fails with a sentence saying what did not hold.
util::Expected<VerifiedSignature> verify_signature(std::string_view data, std::string_view public_key,
                                                   std::string_view signature);

// Standard base64 with padding, nothing else accepted.
std::optional<std::string> decode_base64(std::string_view text);

}  // namespace app::updater
