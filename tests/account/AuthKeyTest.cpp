#include <gtest/gtest.h>

#include "account/AuthKey.h"
#include "account/VaultError.h"

namespace {

// Expected values computed independently with Python's hashlib.pbkdf2_hmac
// (SHA-256, 200000 rounds, 32 bytes) over unicodedata NFKC passwords and
// str.lower() logins salted with "kdf-sign|".
struct Vector {
    const char* login;
    const char* password;
    const char* key;
};

const Vector vectors[] = {
    {"user@example.com", "secret", "c4c4ef44972472112160c7b57bb9de0201ac637afb7725f3dbb9232f6b765e82"},
    {"User@Example.COM", "secret", "c4c4ef44972472112160c7b57bb9de0201ac637afb7725f3dbb9232f6b765e82"},
    {" user@example.com", "secret", "3afcd514f32a09f662a69a34e0b0301bc4b692604551658d1b069dd88c53bc95"},
    {"", "", "b859d9ea3dbbe7430ffd1fb7b42657e9fcdb7875ee52605dac3a7c90701499cf"},
    // Precomposed é and an ASCII digit ...
    {"ivan@example.ru", "Caf\u00e9 1", "e2c84b83ea9dbd8ab2d0039108712186822e2a9b74e6b3fee4ef5d9e0eb7d115"},
    // ... against e with a combining acute and a full-width digit.
    {"ivan@example.ru", "Cafe\u0301 \uff11", "e2c84b83ea9dbd8ab2d0039108712186822e2a9b74e6b3fee4ef5d9e0eb7d115"},
    {"ИВАН@ПОЧТА.РФ", "пароль", "45d67f476f0e629574529ba4fd2f790b683c99f6d2a3a6ed99f6780864473efb"},
    // Full lower-case mapping: İ becomes i with a combining dot above.
    {"\u0130", "x", "b656275bf0330a099b4ca3d23ed3eb186ed2ba675776fef5d63e8102c900533f"},
};

TEST(AuthKey, MatchesIndependentlyComputedVectors) {
    for (const Vector& vector : vectors) {
        EXPECT_EQ(Crypto::authKey(vector.login, vector.password), vector.key)
            << "login \"" << vector.login << "\", password \"" << vector.password << "\"";
    }
}

TEST(AuthKey, PasswordIsNeitherTrimmedNorCaseFolded) {
    std::string plain = Crypto::authKey("a@b.c", "secret");
    EXPECT_NE(Crypto::authKey("a@b.c", " secret"), plain);
    EXPECT_NE(Crypto::authKey("a@b.c", "Secret"), plain);
}

TEST(AuthKey, VaultErrorDescribesItselfWithItsMessage) {
    VaultError error("Нужно войти заново");
    EXPECT_STREQ(error.what(), "Нужно войти заново");
    EXPECT_EQ(error.message(), "Нужно войти заново");
}

}  // namespace
