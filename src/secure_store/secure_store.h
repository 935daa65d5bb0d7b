// Small secrets of the page (sign-in tokens) in the system's secret store (the Secret
// Service, through libsecret): one item per key, service "com.quorvane.studio", account
// the key as given. Values never touch a file or a log of ours.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "base/result.h"

namespace qv {

// The stored value, or none when no item exists for the key.
Result<std::optional<std::string>> secure_get(std::string_view key);
// Creates the item or replaces its value.
Result<void> secure_set(std::string_view key, std::string_view value);
// Removes the item; a missing item is success.
Result<void> secure_delete(std::string_view key);

}  // namespace qv
