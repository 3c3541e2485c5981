// The Secret Service through libsecret. Built against libsecret when its headers are on the include path;
// otherwise every call reports the store as unreachable.
#include "platform/secret_store.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <memory>

#if __has_include(<libsecret/secret.h>)
// Chooses which of the two stores this file compiles: LibsecretStore when the header is found,
// UnavailableStore otherwise. One build holds just one of them, so system_secret_store() and
// secret_store_available() have to test this same macro.
#define ORV_HAVE_LIBSECRET 1
#include <libsecret/secret.h>
#endif

namespace orv::platform {

namespace {

#ifdef ORV_HAVE_LIBSECRET

// Items carry "service" and "account" attributes, so `secret-tool lookup service S account A` finds them.
const SecretSchema* schema() {
    // SECRET_SCHEMA_DONT_MATCH_NAME leaves the schema name out of searches, so an item matches on
    // its two attributes alone, even if another tool stored it under a different schema. The entry
    // with the null name ends the attribute list.
    static const SecretSchema s = {"ai.lumeqard.orvantix.terminal.Password",
                                   SECRET_SCHEMA_DONT_MATCH_NAME,
                                   {{"service", SECRET_SCHEMA_ATTRIBUTE_STRING},
                                    {"account", SECRET_SCHEMA_ATTRIBUTE_STRING},
                                    {nullptr, SECRET_SCHEMA_ATTRIBUTE_STRING}},
                                   0,
                                   nullptr,
                                   nullptr,
                                   nullptr,
                                   nullptr,
                                   nullptr,
                                   nullptr,
                                   nullptr};
    return &s;
}

// The attribute table handed to the libsecret calls. It is created without destroy functions, so
// it borrows the characters of both strings and frees none of them: the strings must outlive this
// object and stay unchanged, which is why callers declare their copies first. Copying is disabled
// because two owners would drop the one table reference twice.
struct Attributes {
    GHashTable* table;
    Attributes(const std::string& service, const std::string& account)
        : table(g_hash_table_new(g_str_hash, g_str_equal)) {
        g_hash_table_insert(table, const_cast<char*>("service"), const_cast<char*>(service.c_str()));
        g_hash_table_insert(table, const_cast<char*>("account"), const_cast<char*>(account.c_str()));
    }
    ~Attributes() { g_hash_table_unref(table); }
    Attributes(const Attributes&) = delete;
    Attributes& operator=(const Attributes&) = delete;
};

// Takes ownership of the error and frees it, so the caller must not touch it afterwards. Null is
// accepted and gives "unknown error". The D-Bus and I/O domains only change the wording; the kind
// stays at its default, Failure, in both cases.
SecretStoreError from_gerror(GError* e) {
    SecretStoreError out;
    const std::string msg = e && e->message ? e->message : "unknown error";
    if (e && (e->domain == G_DBUS_ERROR || e->domain == G_IO_ERROR))
        out.message = fmt::format("Couldn't access platform secure storage: {}", msg);
    else
        out.message = fmt::format("Platform secure storage failure: {}", msg);
    if (e) g_error_free(e);
    return out;
}

class LibsecretStore final : public SecretStore {
public:
    std::expected<std::string, SecretStoreError> get(std::string_view service, std::string_view account) override {
        // A string_view need not end in a NUL, which the C interface relies on, hence the owned
        // copies.
        const std::string s(service), a(account);
        Attributes attrs(s, a);
        GError* error = nullptr;
        gchar* found = secret_password_lookupv_sync(schema(), attrs.table, nullptr, &error);
        // A null result stands both for an error and for no match, so the error has to be tested
        // first; otherwise an unreachable service would be reported as NoEntry.
        if (error) return std::unexpected(from_gerror(error));
        if (!found)
            return std::unexpected(
                SecretStoreError{SecretStoreError::Kind::NoEntry, "No matching entry found in secure storage"});
        // From here on each return releases the password through libsecret's own function, which
        // clears the memory before freeing it.
        std::unique_ptr<gchar, decltype(&secret_password_free)> owned(found, &secret_password_free);
        if (!g_utf8_validate(found, -1, nullptr))
            return std::unexpected(SecretStoreError{SecretStoreError::Kind::Failure, "Data is not UTF-8 encoded"});
        return std::string(found);
    }

    std::expected<void, SecretStoreError> set(std::string_view service, std::string_view account,
                                              std::string_view secret) override {
        const std::string s(service), a(account);
        std::string value(secret);
        Attributes attrs(s, a);
        const std::string label = fmt::format("{} ({})", s, a);
        GError* error = nullptr;
        const gboolean ok = secret_password_storev_sync(schema(), attrs.table, SECRET_COLLECTION_DEFAULT, label.c_str(),
                                                        value.c_str(), nullptr, &error);
        std::fill(value.begin(), value.end(), '\0');
        // Either sign counts as failure: a false result without an error still goes to
        // from_gerror(), which copes with null.
        if (error || !ok) return std::unexpected(from_gerror(error));
        return {};
    }

    std::expected<void, SecretStoreError> remove(std::string_view service, std::string_view account) override {
        const std::string s(service), a(account);
        Attributes attrs(s, a);
        GError* error = nullptr;
        const gboolean removed = secret_password_clearv_sync(schema(), attrs.table, nullptr, &error);
        if (error) return std::unexpected(from_gerror(error));
        // False without an error means that nothing matched, which callers can tell from a real
        // failure by the kind.
        if (!removed)
            return std::unexpected(
                SecretStoreError{SecretStoreError::Kind::NoEntry, "No matching entry found in secure storage"});
        return {};
    }
};

#else

// Reports Failure rather than NoEntry, so a caller cannot mistake missing support for a secret
// that was never stored.
class UnavailableStore final : public SecretStore {
    static SecretStoreError unavailable() {
        return {SecretStoreError::Kind::Failure,
                "Couldn't access platform secure storage: this build has no Secret Service support"};
    }

public:
    std::expected<std::string, SecretStoreError> get(std::string_view, std::string_view) override {
        return std::unexpected(unavailable());
    }
    std::expected<void, SecretStoreError> set(std::string_view, std::string_view, std::string_view) override {
        return std::unexpected(unavailable());
    }
    std::expected<void, SecretStoreError> remove(std::string_view, std::string_view) override {
        return std::unexpected(unavailable());
    }
};

#endif

}  // namespace

std::shared_ptr<SecretStore> system_secret_store() {
#ifdef ORV_HAVE_LIBSECRET
    // Created on the first call, which the language makes safe across threads; later calls share
    // the same object.
    static auto store = std::make_shared<LibsecretStore>();
#else
    static auto store = std::make_shared<UnavailableStore>();
#endif
    return store;
}

bool secret_store_available() {
#ifdef ORV_HAVE_LIBSECRET
    // Settled at compile time: true does not mean that a service is running, and calls may still
    // return Failure.
    return true;
#else
    return false;
#endif
}

}  // namespace orv::platform
