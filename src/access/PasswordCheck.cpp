// Password checks over libxcrypt. crypt_rn (never the static-buffer crypt) with a zeroed work
// area per call keeps the checks safe on every worker thread at once.

#include "PasswordCheck.h"

#include <crypt.h>

#include <cstring>
#include <memory>
#include <new>

namespace {

constexpr const char* SHA512_PREFIX = "$6$";
// A setting with the default rounds, for the work of a name without a hash.
constexpr const char* STAND_IN_SHA512 = "$6$Yd0pTqHn2vWc8sLe$";
constexpr std::size_t DES_HASH_LENGTH = 13;

// libxcrypt's work area: zeroed before use as crypt_rn requires, and wiped after use because it
// holds material derived from the password.
class CryptArea {
public:
    CryptArea() : data(new (std::nothrow) crypt_data()) {}
    ~CryptArea()
    {
        if (data)
            explicit_bzero(data.get(), sizeof(crypt_data));
    }
    CryptArea(const CryptArea&) = delete;
    CryptArea& operator=(const CryptArea&) = delete;

    // The hash of password with setting, or null when none was produced (crypt_rn failed or
    // returned a failure token starting with "*").
    const char* hash(const char* password, const char* setting)
    {
        if (!data || password == nullptr || setting == nullptr)
            return nullptr;
        const char* result = crypt_rn(password, setting, data.get(), sizeof(crypt_data));
        if (result == nullptr || result[0] == '*' || result[0] == 0)
            return nullptr;
        return result;
    }

private:
    std::unique_ptr<crypt_data> data;
};

// Equal length and bytes; the time taken depends only on the lengths, not on where the texts
// differ.
bool equalsConstantTime(const char* a, const char* b)
{
    std::size_t lengthA = std::strlen(a);
    std::size_t lengthB = std::strlen(b);
    if (lengthA != lengthB)
        return false;
    unsigned char difference = 0;
    for (std::size_t i = 0; i < lengthA; ++i)
        difference |= static_cast<unsigned char>(a[i] ^ b[i]);
    return difference == 0;
}

}  // namespace

bool cryptDES(const char* password, const char* salt, ZuString& out)
{
    if (salt == nullptr || salt[0] == 0 || salt[1] == 0)
        return false;
    char setting[3] = {salt[0], salt[1], 0};
    CryptArea area;
    const char* result = area.hash(password, setting);
    if (result == nullptr || std::strlen(result) != DES_HASH_LENGTH)
        return false;
    out = result;
    return true;
}

bool checkPasswordDES(const char* password, const char* storedHash)
{
    if (storedHash == nullptr || storedHash[0] == 0 || storedHash[1] == 0)
        return false;
    ZuString computed;
    if (!cryptDES(password, storedHash, computed))
        return false;
    return equalsConstantTime(computed, storedHash);
}

bool cryptSHA512(const char* password, const char* setting, ZuString& out)
{
    if (setting == nullptr || std::strncmp(setting, SHA512_PREFIX, 3) != 0)
        return false;
    CryptArea area;
    const char* result = area.hash(password, setting);
    if (result == nullptr)
        return false;
    out = result;
    return true;
}

bool checkPasswordSHA512(const char* password, const char* storedHash)
{
    if (storedHash == nullptr || std::strncmp(storedHash, SHA512_PREFIX, 3) != 0)
        return false;
    ZuString computed;
    if (!cryptSHA512(password, storedHash, computed))
        return false;
    return equalsConstantTime(computed, storedHash);
}

bool checkPassword(const char* password, const char* storedHash)
{
    return checkPasswordDES(password, storedHash) || checkPasswordSHA512(password, storedHash);
}

void spendPasswordWork(const char* password, const char* likeHash)
{
    const char* setting = likeHash != nullptr && likeHash[0] != 0 ? likeHash : STAND_IN_SHA512;
    [[maybe_unused]] volatile bool ignored = checkPassword(password, setting);
}
