#include "tests/harness/harness.h"

#include <filesystem>
#include <fstream>

#include "kvclient/kvc.h"

using namespace kestal_test;

namespace {

constexpr char kOid[] = "0b5f2d43-9c1e-4d7a-8f36-2a4e6b8c0d15";
constexpr char kEcKey[] = R"("kty":"EC","crv":"P-256","tags":{"AlgID":"ECDSA_P256"})";

// A token source as the settings choose it: the service answering, authn, IDENTITY_ENDPOINT.
struct Source {
    const char *service;
    DWORD authn;
    const wchar_t *endpoint;
};
constexpr Source kSecret = {"login", 2, nullptr}, kImds = {"imds", 1, nullptr},
                 kArc = {"arc", 1, L"http://127.0.0.1:40342/metadata/identity/oauth2/token"};

class SignIn : public VaultProviderTest {
protected:
    void TearDown() override
    {
        SetEnvironmentVariableW(L"IDENTITY_ENDPOINT", nullptr);
        VaultProviderTest::TearDown();
    }
    // A core provider on machine-scope settings for the vault, signing in from the source as an
    // identity of object id oid, with tokens that live lifetime seconds; key "k1" opened, or 0.
    NCRYPT_KEY_HANDLE OpenFrom(const Source &source, int lifetime = 3599, const wchar_t *vault = L"kestaltest",
                               const char *oid = kOid)
    {
        UseVault(HKEY_LOCAL_MACHINE, vault);
        static int opens = 0; // a client id of its own: clients of one process share a token
        SetSetting(HKEY_LOCAL_MACHINE, L"ClientId", L"signin-app-" + std::to_wstring(++opens));
        SetSettingDword(HKEY_LOCAL_MACHINE, L"AuthenticationType", source.authn);
        SetEnvironmentVariableW(L"IDENTITY_ENDPOINT", source.endpoint);
        const std::string life = R"(","lifetime":)" + std::to_string(lifetime) + "}";
        emulator.Call(L"POST", L"/apps",
                      R"({"tenant":")" + std::string(kTenant) + R"(","clientId":")" +
                          Narrow(GetSetting(HKEY_LOCAL_MACHINE, L"ClientId")) + R"(","secret":")" +
                          Narrow(GetSetting(HKEY_LOCAL_MACHINE, L"ClientSecret")) + life);
        emulator.Call(L"PUT", L"/identity", R"({"oid":")" + std::string(oid) + life);
        provider = OpenProvider(Via::Core);
        NCRYPT_KEY_HANDLE key = 0;
        Ksp(Via::Core).OpenKey(provider, &key, L"k1", 0, NCRYPT_MACHINE_KEY_FLAG);
        return key;
    }
    // A client of the core library for vault "kestaltest" signing in from the source.
    static KvcOwner NewClient(const Source &source)
    {
        SetEnvironmentVariableW(L"IDENTITY_ENDPOINT", source.endpoint);
        return KvcOwner(KVCNew(L"kestaltest", source.authn, Widen(kTenant).c_str(), L"a", L"s", L"", 1, 1, 1, 0));
    }
    NCRYPT_PROV_HANDLE provider = 0;
};

} // namespace

TEST_F(SignIn, ATokenIsRenewedWhenItsOwnLifetimeEndsAndOnceAfterTheVaultRefusesIt)
{
    const struct {
        __time64_t wait;
        const char *vault; // answers scripted for the sign
        bool ok;
        size_t tokens, requests; // token and vault requests so far
    } steps[] = {
        {.wait = 8, .vault = nullptr, .ok = true, .tokens = 1, .requests = 2},  // within the 20 s
        {.wait = 12, .vault = nullptr, .ok = true, .tokens = 2, .requests = 3}, // 20 s after the request
        {.wait = 0, .vault = R"([{"status":401}])", .ok = true, .tokens = 3, .requests = 5},
        {.wait = 0, .vault = R"([{"status":401,"repeat":2}])", .ok = false, .tokens = 4, .requests = 7}};
    SeedKey(emulator, L"kestaltest", "k1", kEcKey);
    NCRYPT_KEY_HANDLE key = OpenFrom(kSecret, 20);
    for (const auto &step : steps) {
        time.now += step.wait;
        if (step.vault)
            ScriptAnswers(emulator, "vault", step.vault, "POST");
        BYTE hash[32] = {1}, signature[64];
        DWORD cb = 0;
        EXPECT_EQ(Ksp(Via::Core).SignHash(provider, key, nullptr, hash, 32, signature, 64, &cb, 0) == 0, step.ok);
        EXPECT_EQ(SeenRequests(emulator, L"login").size(), step.tokens) << step.tokens;
        std::vector<SeenRequest> seen = VaultRequests();
        ASSERT_EQ(seen.size(), step.requests) << step.tokens;
        // A repeat carries the new token.
        EXPECT_TRUE(!step.vault || seen[step.requests - 1].Header("Authorization") !=
                                       seen[step.requests - 2].Header("Authorization"));
    }
    Ksp(Via::Core).FreeKey(provider, key);
}

TEST_F(SignIn, ATokenAHeaderLineCannotCarryIsRefusedFromEverySourceAndARedirectIsNeverFollowed)
{
    // Followed, a redirect would carry the client secret or an Arc key elsewhere.
    ScriptAnswers(emulator, "login",
                  R"([{"status":302,"headers":{"Location":"https://login.microsoftonline.com/elsewhere"}}])");
    EXPECT_EQ(KVCAuthenticate(NewClient(kSecret).get(), nullptr), 0);
    std::vector<SeenRequest> redirected = SeenRequests(emulator, L"login");
    ASSERT_EQ(redirected.size(), 1u);
    EXPECT_EQ(redirected[0].url.find("elsewhere"), std::string::npos);

    // token_type and access_token as JSON text; the last is accepted. Each source has its own reader.
    const std::pair<const char *, const char *> rows[] = {
        {"Bearer", R"(a\r\nX-Injected: 1)"}, {R"(Bearer\r\nX-Injected:)", "a"}, {"Bearer", "aZ09-._~+/=="}};
    for (const Source &source : {kSecret, kImds}) {
        for (const auto &[type, token] : rows) {
            emulator.Call(L"DELETE", L"/requests");
            ScriptAnswers(emulator, source.service,
                          R"([{"status":200,"body":{"token_type":")" + std::string(type) + R"(","access_token":")" +
                              token + "\"}}]");
            KvcOwner kvc = NewClient(source);
            const bool accepted = token == rows[2].second;
            EXPECT_EQ(KVCAuthenticate(kvc.get(), nullptr), accepted ? 1 : 0) << source.service << token;
            ScopedAnswer answer;
            KVCDoKVRESTCall(kvc.get(), &answer, nullptr, 0, nullptr, L"GET", nullptr, nullptr, nullptr);
            std::vector<SeenRequest> seen = VaultRequests();
            ASSERT_EQ(seen.size(), accepted ? 1u : 0u) << source.service << token;
            EXPECT_TRUE(!accepted || seen[0].Header("Authorization") == "Bearer aZ09-._~+/==");
        }
    }
}

TEST_F(SignIn, AnArcChallengeIsAnsweredOnlyFromASmallKeyFileDirectlyInTheAgentsFolder)
{
    const std::wstring folder = L"C:\\ProgramData\\AzureConnectedMachineAgent\\Tokens\\";
    const std::string max(4096, 'k');
    struct Row {
        std::wstring realm;
        std::string content; // written there first unless empty
        std::string sent;    // the Authorization line then sent; "" when no request follows
    };
    const Row rows[] = {{.realm = folder + L"..\\..\\kestal-outside.key", .content = "outside", .sent = ""},
                        {.realm = L"c:\\programdata\\azureconnectedmachineagent\\tokens\\kestal.key",
                         .content = max,
                         .sent = "Basic " + max}};
    for (const Row &row : rows) {
        if (!row.content.empty())
            std::ofstream(std::filesystem::path(row.realm), std::ios::binary) << row.content;
        emulator.Call(L"DELETE", L"/requests");
        Json header(json_object_new_string(("Basic realm=" + Narrow(row.realm)).c_str()));
        ScriptAnswers(emulator, "arc",
                      R"([{"status":401,"headers":{"WWW-Authenticate":)" +
                          std::string(json_object_to_json_string(header.get())) + "}}]");
        EXPECT_EQ(KVCAuthenticate(NewClient(kArc).get(), nullptr), 0);
        std::vector<SeenRequest> seen = SeenRequests(emulator, L"arc");
        ASSERT_EQ(seen.size(), row.sent.empty() ? 1u : 2u) << Narrow(row.realm);
        EXPECT_EQ(seen.back().Header("Authorization"), row.sent) << Narrow(row.realm);
        DeleteFileW(row.realm.c_str());
    }
}

TEST_F(SignIn, AnswersReachTheLogOnlyAsBoundedExcerptsWithoutTokensOrLinesOfTheirOwn)
{
    const std::string jwt = "eyJ0eXAiOiJKV1QifQ.eyJvaWQiOiJ4In0.c2lnbmF0dXJlLXNpZ25hdHVyZQ";
    std::string body =
        R"({"error":"x","access_token":")" + jwt + R"(","refresh_token":"opaque+/refresh==","text":"no)" +
        "\r\nKestalKeyVaultKSP: 2024-01-01 00:00:00 forged 1\r\nsee " + jwt + "\t\x01\xC3\xA9\",\"more\":\"";
    for (int i = 0; i < 300; i++)
        body += "ab ";
    Json text(json_object_new_string((body += "\"}").c_str()));
    ScriptAnswers(emulator, "imds",
                  R"([{"status":500,"body":)" + std::string(json_object_to_json_string(text.get())) + "}]");
    EXPECT_EQ(KVCAuthenticate(NewClient(kImds).get(), nullptr), 0);
    const std::string end = "... (" + std::to_string(body.size()) + " characters) 1";
    std::vector<std::string> lines = Log("KVCAuthenticate MSIAuthenticate failure - Return String");
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_EQ(lines[0].substr(lines[0].size() - end.size()), end);
    EXPECT_EQ(lines[0].find("opaque+/refresh"), std::string::npos);
    EXPECT_TRUE(Log("forged").empty()); // and the sweep at the end finds no token in the file
}

TEST_F(SignIn, APinSetOnAKeyOrTheProviderNeverReachesTheLog)
{
    SeedKey(emulator, L"kestaltest", "k1", kEcKey);
    NCRYPT_KEY_HANDLE key = OpenFrom(kSecret);
    std::wstring pin = Widen(kTestPin);
    const DWORD size = static_cast<DWORD>((pin.size() + 1) * sizeof(wchar_t));
    Ksp(Via::Core).SetKeyProperty(provider, key, L"SmartCardPin", reinterpret_cast<PBYTE>(pin.data()), size, 0);
    Ksp(Via::Core).SetProviderProperty(provider, L"SmartCardSecurePin", reinterpret_cast<PBYTE>(pin.data()), size, 0);
    Ksp(Via::Core).FreeKey(provider, key);
    // Both calls are logged, by name only; the sweep at the end finds no PIN in the file.
    EXPECT_EQ(Log("KestalKeyVaultKSPSetKeyProperty SmartCardPin 10").size(), 1u);
    EXPECT_EQ(Log("KestalKeyVaultKSPSetProviderProperty SmartCardSecurePin 10").size(), 1u);
}

TEST_F(SignIn, TheIdentitysVaultIsNamedOnlyAfterAnObjectIdThatIsAGuid)
{
    for (const char *oid : {kOid, "x../../evil/x?y#z@w:1aaa", "0b5f2d43-9c1e-4d7a-8f36-2a4e6b8c0d15-0"}) {
        emulator.Reset();
        SeedKey(emulator, L"x0b5f2d439c1e4d7a8f362a4", "k1");
        NCRYPT_KEY_HANDLE key = OpenFrom(kImds, 3599, L"%G", oid);
        EXPECT_EQ(key != 0, oid == kOid) << oid;
        if (key)
            Ksp(Via::Core).FreeKey(provider, key);
        std::vector<SeenRequest> seen = VaultRequests(); // the identity's vault, or nowhere
        ASSERT_EQ(seen.size(), oid == kOid ? 1u : 0u) << oid;
        EXPECT_TRUE(oid != kOid || seen[0].host == "x0b5f2d439c1e4d7a8f362a4.vault.azure.net");
        EXPECT_TRUE(SeenRequests(emulator, L"unknown").empty()) << oid;
    }
}
