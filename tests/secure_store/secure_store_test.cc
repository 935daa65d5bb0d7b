// Runs against a real Secret Service: with_keyring.sh provides a private, unlocked
// gnome-keyring for every suite except NoSecretService, which runs with a dead bus address.
#include "secure_store/secure_store.h"

#include <gtest/gtest.h>
#include <libsecret/secret.h>

#include <algorithm>
#include <functional>
#include <memory>
#include <string>
#include <vector>

namespace qv {
namespace {

// Items written past the module, straight through libsecret, to set up states the module
// itself never produces (raw bytes, a second match in another collection).
struct Raw {
  // Builds the pair of attributes by which an item is found. They have to equal those the module
  // writes, or the raw helpers would miss its items. The table owns the duplicated strings and
  // frees them with g_free when the returned pointer releases it.
  static std::unique_ptr<GHashTable, decltype(&g_hash_table_unref)> attributes(
      const std::string& account) {
    std::unique_ptr<GHashTable, decltype(&g_hash_table_unref)> table(
        g_hash_table_new_full(g_str_hash, g_str_equal, g_free, g_free), &g_hash_table_unref);
    g_hash_table_insert(table.get(), g_strdup("service"), g_strdup("com.quorvane.studio"));
    g_hash_table_insert(table.get(), g_strdup("account"), g_strdup(account.c_str()));
    return table;
  }

  // Returns void because ASSERT_TRUE requires it. A failed assertion leaves only this helper, so
  // the calling test carries on.
  static void store(const std::string& account, const std::string& bytes, const char* collection,
                    const char* label) {
    SecretValue* value = secret_value_new(bytes.data(), static_cast<gssize>(bytes.size()),
                                          "application/octet-stream");
    GError* error = nullptr;
    const bool stored = secret_service_store_sync(nullptr, nullptr, attributes(account).get(),
                                                  collection, label, value, nullptr, &error);
    secret_value_unref(value);
    // The message is copied before the error that owns it is freed.
    const std::string message = error != nullptr ? error->message : "";
    if (error != nullptr) g_error_free(error);
    ASSERT_TRUE(stored) << message;
  }

  // The secrets of every item matching the account, in no particular order.
  static std::vector<std::string> secrets(const std::string& account) {
    GError* error = nullptr;
    // Without SECRET_SEARCH_ALL the search would return at most one match and hide duplicates.
    // SECRET_SEARCH_LOAD_SECRETS is needed for the values to be there when the items are read
    // below.
    GList* items = secret_service_search_sync(
        nullptr, nullptr, attributes(account).get(),
        static_cast<SecretSearchFlags>(SECRET_SEARCH_ALL | SECRET_SEARCH_LOAD_SECRETS), nullptr,
        &error);
    std::vector<std::string> found;
    if (error != nullptr) {
      // ADD_FAILURE records the problem without returning, which ASSERT macros can't do in a
      // function that returns a value.
      ADD_FAILURE() << error->message;
      g_error_free(error);
      return found;
    }
    for (GList* node = items; node != nullptr; node = node->next) {
      SecretValue* value = secret_item_get_secret(static_cast<SecretItem*>(node->data));
      // The marker keeps an item whose secret is unavailable in the count, so it can't pass for an
      // absent one.
      if (value == nullptr) {
        found.push_back("<not loaded>");
        continue;
      }
      gsize length = 0;
      const gchar* data = secret_value_get(value, &length);
      // Passing the length keeps zero bytes and text that is not UTF-8 intact. The string is a
      // copy, so the value can be released right after.
      found.emplace_back(data, length);
      secret_value_unref(value);
    }
    // Frees the list together with the reference it holds on each item.
    g_list_free_full(items, g_object_unref);
    return found;
  }
};

// Turns success and failure alike into text, so a single comparison checks the outcome and prints
// the error when it differs.
template <class T>
std::string error_of(const Result<T>& result) {
  return result.ok() ? "<ok>" : result.error();
}

// Each test uses keys of its own so that tests sharing one keyring cannot see each other.
class SecureStore : public ::testing::Test {
 protected:
  // The running test's name is the prefix: "token" in OverwriteKeepsOnlyTheSecondValue becomes
  // "OverwriteKeepsOnlyTheSecondValue/token".
  std::string key(const std::string& name) const {
    return std::string(::testing::UnitTest::GetInstance()->current_test_info()->name()) + "/" +
           name;
  }
};

TEST_F(SecureStore, ValuesRoundTripExactly) {
  const std::string k = key("token");
  // The empty string must come back as a present value, distinct from a key never written. Spaces
  // and line ends must not be trimmed.
  const std::string values[] = {
      "s3cr3t",
      "pässwörd — 秘密 🎬",
      "",
      " leading and trailing spaces \n second line\t",
      std::string(8192, 'x'),
  };
  for (const auto& value : values) {
    ASSERT_EQ(error_of(secure_set(k, value)), "<ok>");
    auto got = secure_get(k);
    ASSERT_TRUE(got.ok()) << got.error();
    ASSERT_TRUE(got->has_value());
    EXPECT_EQ(**got, value);
  }
  // Every set after the first replaced the one item instead of adding another.
  EXPECT_EQ(Raw::secrets(k), std::vector<std::string>{values[4]});
}

TEST_F(SecureStore, OverwriteKeepsOnlyTheSecondValue) {
  const std::string k = key("token");
  ASSERT_EQ(error_of(secure_set(k, "first")), "<ok>");
  ASSERT_EQ(error_of(secure_set(k, "second")), "<ok>");
  auto got = secure_get(k);
  ASSERT_TRUE(got.ok()) << got.error();
  EXPECT_EQ(*got, std::optional<std::string>("second"));
  EXPECT_EQ(Raw::secrets(k), std::vector<std::string>{"second"});
}

TEST_F(SecureStore, NeverWrittenKeyIsNull) {
  auto got = secure_get(key("never-written"));
  // A missing key is a successful call with no value, not an error.
  ASSERT_TRUE(got.ok()) << got.error();
  EXPECT_FALSE(got->has_value());
}

TEST_F(SecureStore, DeleteRemovesAndSucceedsWhenNothingIsLeft) {
  const std::string k = key("token");
  ASSERT_EQ(error_of(secure_set(k, "value")), "<ok>");
  // The first round removes the item; the second finds nothing to delete and must still succeed.
  for (int round = 0; round < 2; ++round) {
    auto deleted = secure_delete(k);
    EXPECT_TRUE(deleted.ok()) << "round " << round << ": " << deleted.error();
    auto got = secure_get(k);
    ASSERT_TRUE(got.ok()) << got.error();
    EXPECT_FALSE(got->has_value()) << "round " << round;
  }
  EXPECT_TRUE(Raw::secrets(k).empty());
}

TEST_F(SecureStore, KeysAreTakenExactly) {
  // Each key is its own item: no case folding, no trimming, no prefix matching.
  const std::vector<std::pair<std::string, std::string>> items = {
      {key("Token"), "upper"},          {key("token "), "trailing space"},
      {key(" token"), "leading space"}, {key("token"), "plain"},
      {key("tok"), "prefix"},
  };
  // All items are written before any is read, so if two keys were treated as one, the later value
  // would replace the earlier and the comparison would fail.
  for (const auto& [k, v] : items) ASSERT_EQ(error_of(secure_set(k, v)), "<ok>") << k;
  for (const auto& [k, v] : items) {
    auto got = secure_get(k);
    ASSERT_TRUE(got.ok()) << got.error();
    EXPECT_EQ(*got, std::optional<std::string>(v)) << "key '" << k << "'";
  }
  ASSERT_EQ(error_of(secure_delete(key("token"))), "<ok>");
  // Deleting "token" must also match exactly and leave "Token" in place.
  auto upper = secure_get(key("Token"));
  ASSERT_TRUE(upper.ok()) << upper.error();
  EXPECT_EQ(*upper, std::optional<std::string>("upper"));
}

TEST_F(SecureStore, RejectsTextLibsecretCannotCarry) {
  using namespace std::string_literals;
  // The s suffix keeps all six characters, including the NUL. As a plain literal the text would
  // end after "to".
  const std::string nul_key = key("to\0ken"s);
  struct Case {
    const char* what;
    std::function<std::string()> run;
    std::string expected;
  };
  // The error names the attribute at fault: "account" for the key and "password" for the value.
  // The lambdas delay each call until the loop runs it.
  const Case cases[] = {
      {"get, NUL in key", [&] { return error_of(secure_get(nul_key)); },
       "Attribute account is invalid: contains a NUL byte"},
      {"set, NUL in key", [&] { return error_of(secure_set(nul_key, "v")); },
       "Attribute account is invalid: contains a NUL byte"},
      {"delete, NUL in key", [&] { return error_of(secure_delete(nul_key)); },
       "Attribute account is invalid: contains a NUL byte"},
      {"set, NUL in value", [&] { return error_of(secure_set(key("k"), "se\0cret"s)); },
       "Attribute password is invalid: contains a NUL byte"},
      {"get, key not UTF-8", [&] { return error_of(secure_get(key("k\xff"))); },
       "Attribute account is invalid: not UTF-8 encoded"},
      {"set, value not UTF-8", [&] { return error_of(secure_set(key("k"), "se\xc3(cret")); },
       "Attribute password is invalid: not UTF-8 encoded"},
  };
  for (const auto& c : cases) EXPECT_EQ(c.run(), c.expected) << c.what;
  // The rejected sets stored nothing, not even a value cut short at the NUL.
  EXPECT_TRUE(Raw::secrets(key("k")).empty());
  // This is the key that a set would have used if it had cut the rejected one at its NUL.
  EXPECT_TRUE(Raw::secrets(key("to")).empty());
}

TEST_F(SecureStore, SeveralMatchingItemsAreAnErrorThatChangesNothing) {
  const std::string k = key("token");
  ASSERT_EQ(error_of(secure_set(k, "first-secret")), "<ok>");
  // The session collection is separate from the default one, so the same attributes make a second
  // item there instead of replacing the first.
  Raw::store(k, "second-secret", "session", "copy made elsewhere");
  // Confirms the ambiguous state really exists; with one item the calls below would simply
  // succeed.
  ASSERT_EQ(Raw::secrets(k).size(), 2u);

  struct Case {
    const char* what;
    std::function<std::string()> run;
  };
  const Case cases[] = {
      {"get", [&] { return error_of(secure_get(k)); }},
      {"set", [&] { return error_of(secure_set(k, "third-secret")); }},
      {"delete", [&] { return error_of(secure_delete(k)); }},
  };
  for (const auto& c : cases) {
    const std::string text = c.run();
    // A result of 0 means the text starts with this prefix; rfind with position 0 looks nowhere
    // else.
    EXPECT_EQ(text.rfind("Entry is matched by 2 credentials: ", 0), 0u) << c.what << ": " << text;
    EXPECT_NE(text.find("Quorvane Studio: " + k), std::string::npos) << c.what << ": " << text;
    EXPECT_NE(text.find("copy made elsewhere"), std::string::npos) << c.what << ": " << text;
    // Both stored secrets and the one being set end in "-secret", so this one search shows that
    // the message, which lists labels, reveals none of them.
    EXPECT_EQ(text.find("-secret"), std::string::npos) << c.what << ": " << text;
  }
  auto kept = Raw::secrets(k);
  // The search promises no order, so the secrets are sorted before the comparison.
  std::sort(kept.begin(), kept.end());
  EXPECT_EQ(kept, (std::vector<std::string>{"first-secret", "second-secret"}));
}

TEST_F(SecureStore, StoredBytesThatAreNotUtf8AreRefused) {
  const std::string k = key("token");
  // The byte C3 opens a two-byte UTF-8 sequence, but 28 can't continue it, so the text is invalid.
  Raw::store(k, "abc\xC3\x28", SECRET_COLLECTION_DEFAULT, "raw bytes");
  auto got = secure_get(k);
  ASSERT_FALSE(got.ok());
  EXPECT_EQ(got.error(), "Data is not UTF-8 encoded");
  // The page can still replace or remove what it cannot read.
  ASSERT_EQ(error_of(secure_set(k, "fixed")), "<ok>");
  EXPECT_EQ(Raw::secrets(k), std::vector<std::string>{"fixed"});
  EXPECT_TRUE(secure_delete(k).ok());
}

// Runs with DBUS_SESSION_BUS_ADDRESS pointing at a socket that does not exist.
TEST(NoSecretService, EveryOperationReportsAPlatformFailure) {
  struct Case {
    const char* what;
    std::function<std::string()> run;
  };
  const Case cases[] = {
      {"get", [] { return error_of(secure_get("token")); }},
      {"set", [] { return error_of(secure_set("token", "hidden-value")); }},
      {"delete", [] { return error_of(secure_delete("token")); }},
  };
  for (const auto& c : cases) {
    const std::string text = c.run();
    EXPECT_EQ(text.rfind("Platform secure storage failure: ", 0), 0u) << c.what << ": " << text;
    // The message must be longer than its prefix, so some detail about the failure has to follow.
    EXPECT_GT(text.size(), std::string("Platform secure storage failure: ").size()) << c.what;
    // The value passed to the set must not appear in its error text.
    EXPECT_EQ(text.find("hidden-value"), std::string::npos) << c.what;
  }
}

}  // namespace
}  // namespace qv
