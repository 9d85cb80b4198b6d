/*
 * Stores, reads and deletes UTF-8 strings as generic-password keychain items, each found by a
 * service name and an account equal to the key; calls without a service use one built from the
 * main bundle identifier. Writes replace an existing item by deleting it and adding again, reads
 * accept only data that is valid UTF-8, and deletion reads first so it can return the removed
 * value. Every keychain access goes through small wrappers that return the OS status unchanged.
 */
#include "DudIzizoz/Internals/Util/DIZKeychainUtil.h"

#include "DudIzizoz/Internals/Util/DIZConstants.h"
#include "DudIzizoz/Internals/Util/DIZLogger.h"
#include "DudIzizoz/Internals/Util/DIZUtility.h"
#include "platform/foundation/Bundle.h"
#include "platform/foundation/Unicode.h"

std::string DIZKeychainUtil::defaultServiceName() {
    // Never destroyed: a flush timer's work decrypts stored tokens while the process may be exiting.
    static const std::string* name = new std::string(Bundle::mainBundle()->bundleIdentifier() + ".DudIzizoz");
    return *name;
}

bool DIZKeychainUtil::storeString(const std::string& string, const std::string& key) {
    return storeString(string, key, defaultServiceName());
}

bool DIZKeychainUtil::storeString(const std::string& string, const std::string& key,
                                  const std::string& serviceName) {
    Dictionary item = generateItem(key, serviceName);
    item.set(kSecAttrAccessible, kSecAttrAccessibleAfterFirstUnlockThisDeviceOnly);
    item.set(kSecValueData, dataFromString(string));
    OSStatus status = addSecItem(item);
    // An item with this service and account exists: the delete query carries only class, service
    // and account, so it matches that item whatever its data or accessibility, and the full item
    // is then added again.
    if (status == errSecDuplicateItem) {
        deleteSecItem(generateItem(key, serviceName));
        status = addSecItem(item);
    }
    if (status == errSecSuccess) {
        DIZLogVerbose(kDIZLogTag, "Stored a string with key='%@', service='%@' to keychain.", key,
                      serviceName);
        return true;
    }
    DIZLogWarning(kDIZLogTag,
                  "Failed to store item with key='%@', service='%@' to keychain. OS Status code %i", key,
                  serviceName, status);
    return false;
}

std::optional<std::string> DIZKeychainUtil::stringForKey(const std::string& key, OSStatus* statusCode) {
    return stringForKey(key, defaultServiceName(), statusCode);
}

std::optional<std::string> DIZKeychainUtil::stringForKey(const std::string& key,
                                                         const std::string& serviceName,
                                                         OSStatus* statusCode) {
    Dictionary query = generateItem(key, serviceName);
    query.set(kSecReturnData, true);
    query.set(kSecMatchLimit, kSecMatchLimitOne);
    Value result;
    const OSStatus status = secItemCopyMatchingQuery(query, &result);
    // The status is reported as the OS gave it, so a caller can see errSecSuccess yet get no value
    // when the stored data is not valid UTF-8.
    if (statusCode) *statusCode = status;
    if (status == errSecSuccess && result.isData() && isValidUtf8(stringFromData(*result.asData()))) {
        DIZLogVerbose(kDIZLogTag, "Retrieved a string with key='%@', service='%@' from keychain.", key,
                      serviceName);
        return stringFromData(*result.asData());
    }
    DIZLogWarning(kDIZLogTag,
                  "Failed to retrieve item with key='%@', service='%@' from keychain. OS Status code %i", key,
                  serviceName, status);
    return std::nullopt;
}

std::optional<std::string> DIZKeychainUtil::deleteStringForKey(const std::string& key) {
    return deleteStringForKey(key, defaultServiceName());
}

// The value is looked up in the service it is deleted from, so a key of another service is never
// reported as deleted while the default service's item stays.
std::optional<std::string> DIZKeychainUtil::deleteStringForKey(const std::string& key,
                                                               const std::string& serviceName) {
    // Reading first gives the value to return; a missing or unreadable item, including one whose
    // data is not valid UTF-8, returns nullopt with no delete attempted.
    auto current = stringForKey(key, serviceName);
    if (!current) return std::nullopt;
    const OSStatus status = deleteSecItem(generateItem(key, serviceName));
    if (status == errSecSuccess) {
        DIZLogVerbose(kDIZLogTag, "Deleted a string with key='%@', service='%@' from keychain.", key,
                      serviceName);
        return current;
    }
    DIZLogWarning(kDIZLogTag,
                  "Failed to delete item with key='%@', service='%@' from keychain. OS Status code %i", key,
                  serviceName, status);
    return std::nullopt;
}

bool DIZKeychainUtil::clear() {
    // Without an account the query matches every generic-password item of the default service; any
    // status but errSecSuccess, including one for nothing to delete, gives false.
    const Dictionary query{{kSecClass, kSecClassGenericPassword}, {kSecAttrService, defaultServiceName()}};
    return deleteSecItem(query) == errSecSuccess;
}

OSStatus DIZKeychainUtil::addSecItem(const Dictionary& attributes) {
    return SecItemAdd(attributes);
}

OSStatus DIZKeychainUtil::deleteSecItem(const Dictionary& query) {
    return SecItemDelete(query);
}

OSStatus DIZKeychainUtil::secItemCopyMatchingQuery(const Dictionary& query, Value* result) {
    return SecItemCopyMatching(query, result);
}

Dictionary DIZKeychainUtil::generateItem(const std::string& key, const std::string& serviceName) {
    return {{kSecClass, kSecClassGenericPassword}, {kSecAttrService, serviceName}, {kSecAttrAccount, key}};
}
