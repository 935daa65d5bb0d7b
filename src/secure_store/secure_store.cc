#include "secure_store/secure_store.h"

#include <libsecret/secret.h>

#include <memory>
#include <string>
#include <utility>

#include "base/utf8.h"
#include "os/glib_ptr.h"

namespace qv {
namespace {

constexpr const char* kService = "com.quorvane.studio";

// A search's list owns its items as well as its links.
void free_item_list(GList* items) { g_list_free_full(items, g_object_unref); }

using ErrorPtr = GlibPtr<GError, g_error_free>;
using ItemPtr = GObjectPtr<SecretItem>;
using ValuePtr = GlibPtr<SecretValue, secret_value_unref>;
using AttributesPtr = GlibPtr<GHashTable, g_hash_table_unref>;
using ItemList = GlibPtr<GList, free_item_list>;

// Collects a GError from a libsecret call into an owning pointer.
class ErrorSlot {
 public:
  GError** out() { return &error_; }
  ErrorPtr take() { return ErrorPtr(std::exchange(error_, nullptr)); }
  ~ErrorSlot() {
    if (error_ != nullptr) g_error_free(error_);
  }

 private:
  GError* error_ = nullptr;
};

// Items are found by their attributes alone: items written by another build (or another
// tool) under the same service and account are the same entry.
const SecretSchema* schema() {
  static const SecretSchema kSchema = [] {
    SecretSchema s{};
    s.name = "com.quorvane.studio.Secret";
    s.flags = SECRET_SCHEMA_DONT_MATCH_NAME;
    s.attributes[0] = {"service", SECRET_SCHEMA_ATTRIBUTE_STRING};
    s.attributes[1] = {"account", SECRET_SCHEMA_ATTRIBUTE_STRING};
    return s;
  }();
  return &kSchema;
}

bool is_access_error(const GError* error) {
  return g_error_matches(error, SECRET_ERROR, SECRET_ERROR_IS_LOCKED) ||
         g_error_matches(error, G_DBUS_ERROR, G_DBUS_ERROR_ACCESS_DENIED) ||
         g_error_matches(error, G_DBUS_ERROR, G_DBUS_ERROR_AUTH_FAILED) ||
         // No cancellable is ever passed, so a cancellation is a dismissed prompt.
         g_error_matches(error, G_IO_ERROR, G_IO_ERROR_CANCELLED);
}

Error access_error(const std::string& reason) {
  return fail("Couldn't access platform secure storage: " + reason);
}

Error storage_error(ErrorPtr error) {
  // libsecret may fail without setting a GError when a prompt is dismissed.
  if (error == nullptr) return access_error("the access prompt was dismissed");
  g_dbus_error_strip_remote_error(error.get());
  std::string message = error->message != nullptr ? error->message : "unknown error";
  if (is_access_error(error.get())) return access_error(message);
  return fail("Platform secure storage failure: " + message);
}

// libsecret takes attributes as C strings and D-Bus requires UTF-8: text that is not such
// a string would be cut short or rejected deep inside GLib.
Result<void> check_text(std::string_view text, const char* attribute) {
  if (text.find('\0') != std::string_view::npos) {
    return fail(std::string("Attribute ") + attribute + " is invalid: contains a NUL byte");
  }
  if (!is_valid_utf8(text)) {
    return fail(std::string("Attribute ") + attribute + " is invalid: not UTF-8 encoded");
  }
  return {};
}

AttributesPtr attributes_for(const std::string& account) {
  AttributesPtr attributes(g_hash_table_new_full(g_str_hash, g_str_equal, g_free, g_free));
  g_hash_table_insert(attributes.get(), g_strdup("service"), g_strdup(kService));
  g_hash_table_insert(attributes.get(), g_strdup("account"), g_strdup(account.c_str()));
  return attributes;
}

// Names the items by label and object path; their secrets are never loaded for this.
Error ambiguous(GList* items) {
  std::string text =
      "Entry is matched by " + std::to_string(g_list_length(items)) + " credentials: ";
  for (GList* node = items; node != nullptr; node = node->next) {
    auto* item = static_cast<SecretItem*>(node->data);
    GCharPtr label(secret_item_get_label(item));
    if (node != items) text += ", ";
    text += '"';
    text += label != nullptr ? label.get() : "";
    text += "\" (";
    text += g_dbus_proxy_get_object_path(G_DBUS_PROXY(item));
    text += ')';
  }
  return fail(std::move(text));
}

// The single item for the account, none when there is no such item, or an error when
// several items match. Locked items are unlocked (the system may prompt) so that they are
// found too.
Result<ItemPtr> find_item(const std::string& account) {
  AttributesPtr attributes = attributes_for(account);
  ErrorSlot error;
  ItemList items(secret_service_search_sync(
      nullptr, schema(), attributes.get(),
      static_cast<SecretSearchFlags>(SECRET_SEARCH_ALL | SECRET_SEARCH_UNLOCK), nullptr,
      error.out()));
  if (ErrorPtr e = error.take()) return storage_error(std::move(e));
  if (items == nullptr) return ItemPtr();
  if (items->next != nullptr) return ambiguous(items.get());
  return ItemPtr(static_cast<SecretItem*>(g_object_ref(items->data)));
}

}  // namespace

Result<std::optional<std::string>> secure_get(std::string_view key) {
  QV_TRY(check_text(key, "account"));
  auto item = QV_TRY(find_item(std::string(key)));
  if (item == nullptr) return std::optional<std::string>();

  ErrorSlot error;
  if (!secret_item_load_secret_sync(item.get(), nullptr, error.out())) {
    ErrorPtr e = error.take();
    // Deleted by someone else between the search and the read.
    if (g_error_matches(e.get(), SECRET_ERROR, SECRET_ERROR_NO_SUCH_OBJECT)) {
      return std::optional<std::string>();
    }
    return storage_error(std::move(e));
  }
  // The service leaves out the secrets of items that are still locked instead of failing.
  ValuePtr value(secret_item_get_secret(item.get()));
  if (value == nullptr) return access_error("the item is locked");
  gsize length = 0;
  const gchar* bytes = secret_value_get(value.get(), &length);
  std::string_view data(bytes, length);
  if (!is_valid_utf8(data)) return fail("Data is not UTF-8 encoded");
  return std::optional<std::string>(std::string(data));
}

Result<void> secure_set(std::string_view key, std::string_view value) {
  if (auto valid = check_text(key, "account"); !valid) return valid;
  // Other clients read values as C strings, so a NUL would silently cut the value short.
  if (auto valid = check_text(value, "password"); !valid) return valid;
  const std::string account(key);
  auto item = find_item(account);
  if (!item) return std::move(item).take_error();

  // The value is handed over with its length: no NUL-terminated copy of it is made.
  ValuePtr secret(secret_value_new(value.data(), static_cast<gssize>(value.size()), "text/plain"));
  ErrorSlot error;
  bool stored;
  if (*item != nullptr) {
    // Replaced in place, in whatever collection it lives, so that no second match appears.
    stored = secret_item_set_secret_sync(item->get(), secret.get(), nullptr, error.out());
  } else {
    const std::string label = "Quorvane Studio: " + account;
    AttributesPtr attributes = attributes_for(account);
    stored =
        secret_service_store_sync(nullptr, schema(), attributes.get(), SECRET_COLLECTION_DEFAULT,
                                  label.c_str(), secret.get(), nullptr, error.out());
  }
  if (!stored) return storage_error(error.take());
  return {};
}

Result<void> secure_delete(std::string_view key) {
  if (auto valid = check_text(key, "account"); !valid) return valid;
  auto item = find_item(std::string(key));
  if (!item) return std::move(item).take_error();
  if (*item == nullptr) return {};

  ErrorSlot error;
  if (!secret_item_delete_sync(item->get(), nullptr, error.out())) {
    ErrorPtr e = error.take();
    if (g_error_matches(e.get(), SECRET_ERROR, SECRET_ERROR_NO_SUCH_OBJECT)) return {};
    return storage_error(std::move(e));
  }
  return {};
}

}  // namespace qv
