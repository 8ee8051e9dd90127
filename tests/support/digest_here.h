// The file digests called on a file of the working directory, measured first
// as the scan measures it, so that tests can put to them any file they make.
#pragma once

#include <functional>
#include <string>

#include "file_digests.h"

// The memo attribute a run by this user keeps: "trusted." for root, "user."
// for anyone else.
std::string memo_attribute(const std::string& stream_name);
// The digest that `text` spells; throws when it spells none.
Digest digest_of_text(const std::string& text);

// The two memo attributes of this user's runs.
inline const std::string part_attr = memo_attribute("TWS_PART_SHA512");
inline const std::string full_attr = memo_attribute("TWS_FULL_SHA512");

// Measures entry `name` of the working directory, then computes its digest of
// `kind` with failures said on standard error; the outcome, and the digest
// text in `result` when one was computed (else `result` is left as it was).
// A name the listing does not hold is put to the digest with an empty record.
Digest_outcome digest_here(const std::string& name, Digest_kind kind, std::string& result);
// The same with `between` run after the measure and before the digest.
Digest_outcome digest_after(const std::string& name, Digest_kind kind, std::string& result,
                            const std::function<void()>& between);

inline bool partial_digest_here(const std::string& name, std::string& result) {
  return digest_here(name, Digest_kind::partial, result) == Digest_outcome::computed;
}
inline bool full_digest_here(const std::string& name, std::string& result) {
  return digest_here(name, Digest_kind::full, result) == Digest_outcome::computed;
}

// Entry `name` of the working directory, opened as the digests open it.
struct Opened_here {
  explicit Opened_here(const std::string& name);
  platform::Dir dir;
  platform::Input_file file;
};
