// SPDX-License-Identifier: MIT
// velkgate's settings: the config file's keys in each spelling, and the
// files the settings name, read at start and refused with exit status 2.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cctype>
#include <filesystem>
#include <fstream>
#include <ostream>
#include <functional>
#include <string>
#include <vector>

#include "settings.h"
#include "support/child_process.h"

namespace {

namespace fs = std::filesystem;
using velk::gateway::Settings;
using velk::gateway::SettingsError;

// EDS_DIR comes from the build as a string literal. Objects at namespace scope are initialised
// from top to bottom within one source file, and sheetText further down is built from this string,
// so this definition must stay above it.
const std::string sheet = std::string(EDS_DIR) + "/velk_io.eds";

// A folder of the test's own, removed with it.
struct Folder {
    // Owned by this object: whoever holds a copy of the path must not use it once the Folder is
    // gone.
    fs::path path;
    // mkdtemp overwrites the six X's in the buffer it is given, so the name is a mutable string
    // handed over through data(). The call returns that same buffer, and path copies it before
    // name goes out of scope.
    Folder() {
        std::string name = (fs::temp_directory_path() / "velkgate-settings-XXXXXX").string();
        path = mkdtemp(name.data());
    }
    // The folder goes with everything in it. Pass a Folder by reference, as the helpers here do: a
    // copy would remove the folder from under the original when the copy is destroyed.
    ~Folder() { fs::remove_all(path); }
    // Binary mode keeps the bytes as given. A second write under the same name replaces the first,
    // which lets fromConfig be called several times on one folder.
    std::string write(const std::string &name, const std::string &text) const {
        // The stream is a temporary, destroyed at the end of this statement. The text is therefore
        // flushed and the file closed before the path is returned and somebody opens it.
        std::ofstream(path / name, std::ios::binary) << text;
        return (path / name).string();
    }
};

// parseSettings on a config file of `text` and nothing else.
Settings fromConfig(const Folder &folder, const std::string &text) {
    // Kept in a variable because argv below only borrows its characters: the string must live
    // until parseSettings has returned.
    const std::string file = folder.write("config.json", text);
    const char *argv[] = {"velkgate", "--config", file.c_str()};
    // A status no process exits with, so a message that says -1 shows that the parser stopped
    // without setting one.
    int exitCode = -1;
    const auto settings = velk::gateway::parseSettings(3, argv, &exitCode);
    // Two kinds of failure leave this helper. A SettingsError thrown by the parser passes straight
    // through to refusal(), while a parser that returns no settings ends in this runtime_error, so
    // a stop without a reason is not mistaken for a refusal in words.
    if (!settings) throw std::runtime_error("the parser stopped with " + std::to_string(exitCode));
    return *settings;
}

// The words with which a config file of `text` is refused; empty when it is
// taken.
std::string refusal(const Folder &folder, const std::string &text) {
    try {
        // The settings are dropped; what counts is whether the call throws.
        fromConfig(folder, text);
    } catch (const SettingsError &e) {
        return e.what();
    }
    // Empty stands for "taken", so callers must check for it before they look for words in the
    // result.
    return "";
}

// "http-read-token-file" as camelCase and as snake_case.
std::string camel(const std::string &option) {
    std::string out;
    // Each dash is dropped and the ++i inside the expression takes the letter after it in upper
    // case: "poll-ms" becomes "pollMs". An option must not end in a dash, as there would be no
    // letter to take. The cast to unsigned char is needed because toupper is undefined for
    // negative char values.
    for (std::size_t i = 0; i < option.size(); ++i)
        out += option[i] == '-' ? static_cast<char>(std::toupper(static_cast<unsigned char>(option[++i]))) : option[i];
    return out;
}

// Works on its own copy, so the caller's option stays as it was. The suite's name generator uses
// it too, since GoogleTest allows only letters, digits and underscores in a parameter's name:
// "client-id" has to become "client_id".
std::string snake(std::string option) {
    for (auto &c : option)
        if (c == '-') c = '_';
    return option;
}

// One row of the table below: an option, a JSON value for it and a check that the value arrived in
// Settings.
struct ConfigKey {
    std::string option;  // the option's name without "--"
    std::string value;   // JSON
    std::string others;  // the keys it needs beside it, JSON members
    // Run on the parsed settings. A check that uses at() on a map throws when the key was not
    // taken, and the test reports that as a failure of the spelling.
    std::function<bool(const Settings &)> taken;
};

// GoogleTest finds this by argument-dependent lookup, so it must stay in the namespace of
// ConfigKey. Without it, failure messages would show the object's raw bytes.
void PrintTo(const ConfigKey &key, std::ostream *os) { *os << key.option; }

// Carries no state; TEST_P needs a fixture class to deliver the parameter.
class ConfigKeys : public ::testing::TestWithParam<ConfigKey> {};

// Builds one config text for each of the three spellings and parses each by itself, so the same
// key never appears twice in one file. For an option of one word, such as "rig" or "eds", the
// three spellings are the same.
TEST_P(ConfigKeys, AreTakenAsTheOptionIsSpeltInCamelCaseAndInSnakeCase) {
    const Folder folder;
    // The path exists only once the folder does, so the table cannot hold it. Its row says
    // CREDENTIALS instead, and the path is put in below.
    const std::string credentials = folder.write("credentials", "alice:secret\n");
    const auto &key = GetParam();
    // Bridge and rig stand in every text, so that a refusal can be put down to the key under test.
    // The comma is added only when the row brings members of its own, as an empty string after it
    // would break the JSON.
    const std::string others = R"("bridge":"127.0.0.1","rig":"a")" + (key.others.empty() ? "" : "," + key.others);
    std::string value = key.value;
    // 11 is the length of "CREDENTIALS". The quotes around the word stay, so the result is still a
    // JSON string.
    if (const auto c = value.find("CREDENTIALS"); c != std::string::npos) value.replace(c, 11, credentials);
    for (const auto &spelt : {key.option, camel(key.option), snake(key.option)}) {
        const std::string text = "{" + others + ",\"" + spelt + "\":" + value + "}";
        try {
            // Parsing and check share the try block: a refusal and an at() on a missing entry both
            // end in the handler with the text that caused them.
            EXPECT_TRUE(key.taken(fromConfig(folder, text))) << text;
        } catch (const std::exception &e) {
            // Not fatal, so the remaining spellings are still tried after one fails.
            ADD_FAILURE() << text << ": " << e.what();
        }
    }
}

// The path as a JSON string. It is quoted but not escaped, which holds as long as EDS_DIR contains
// no quote or backslash.
const std::string sheetText = "\"" + sheet + "\"";

// The rows for cert, key and the http options name their companion keys in "others". No c.pem,
// k.pem, t or r is created here, so those rows expect parsing to take the path as it stands. The
// credentials row differs: "alice" can only come from the text of the file, which therefore has to
// be read while parsing.
INSTANTIATE_TEST_SUITE_P(
    Gateway, ConfigKeys,
    ::testing::Values(
        ConfigKey{"broker", R"("h:1884")", "", [](const Settings &s) { return s.brokerPort == 1884; }},
        ConfigKey{"client-id", R"("me")", "", [](const Settings &s) { return s.clientId == "me"; }},
        ConfigKey{"pdo", R"(["0x301"])", "", [](const Settings &s) { return s.pdos == std::vector<int>{0x301}; }},
        ConfigKey{"eds", "{\"1\":" + sheetText + "}", "", [](const Settings &s) { return s.eds.at(1) == sheet; }},
        ConfigKey{"rate", R"({"0x181":10})", "", [](const Settings &s) { return s.rates.at(0x181) == 10; }},
        ConfigKey{"poll-ms", "250", "", [](const Settings &s) { return s.pollMs == 250; }},
        ConfigKey{"commands", R"("read-write")", "",
                  [](const Settings &s) { return s.commands == velk::gateway::CommandPermission::readWrite; }},
        ConfigKey{"cafile", sheetText, "", [](const Settings &s) { return s.cafile == sheet; }},
        ConfigKey{"cert", sheetText, "\"cafile\":" + sheetText + ",\"key\":" + sheetText,
                  [](const Settings &s) { return s.cert == sheet; }},
        ConfigKey{"key", sheetText, "\"cafile\":" + sheetText + ",\"cert\":" + sheetText,
                  [](const Settings &s) { return s.key == sheet; }},
        ConfigKey{"http", R"("127.0.0.1:8081")", "", [](const Settings &s) { return s.httpPort == 8081; }},
        ConfigKey{"http-token-required", "true", R"("http":"127.0.0.1:8081")",
                  [](const Settings &s) { return s.httpTokenRequired; }},
        ConfigKey{"http-cert", R"("c.pem")", R"("http":"127.0.0.1:8081","httpKey":"k.pem")",
                  [](const Settings &s) { return s.httpCert == "c.pem"; }},
        ConfigKey{"http-key", R"("k.pem")", R"("http":"127.0.0.1:8081","httpCert":"c.pem")",
                  [](const Settings &s) { return s.httpKey == "k.pem"; }},
        ConfigKey{"http-token-file", R"("t")", R"("http":"127.0.0.1:8081")",
                  [](const Settings &s) { return s.httpTokenFile == "t"; }},
        ConfigKey{"http-read-token-file", R"("r")", R"("http":"127.0.0.1:8081")",
                  [](const Settings &s) { return s.httpReadTokenFile == "r"; }},
        ConfigKey{"ha-discovery", R"("homeassistant")", "",
                  [](const Settings &s) { return s.haDiscovery == "homeassistant"; }},
        ConfigKey{"credentials", R"("CREDENTIALS")", "", [](const Settings &s) { return s.user == "alice"; }}),
    [](const ::testing::TestParamInfo<ConfigKey> &param) { return snake(param.param.option); });

// "Bridge" and "RIG" are neither the camelCase nor the snake_case form, so this is a separate rule
// from the three spellings above. Giving one key in two letter cases at once is refused, as the
// row OneKeyInTwoLetterCases shows.
TEST(ConfigFile, TakesTheNamesOfBridgeAndRigInAnyLetterCase) {
    const Folder folder;
    const auto s = fromConfig(folder, R"({"Bridge":"127.0.0.1","RIG":"a"})");
    EXPECT_EQ(s.bridge, "127.0.0.1");
    EXPECT_EQ(s.rig, "a");
}

struct RefusedConfig {
    std::string name;
    std::string text;
    // Each of these must occur somewhere in the error; their order and the words between them are
    // left open.
    std::vector<std::string> said;
};

// Prints the name only: the text of a row can run to two million characters.
void PrintTo(const RefusedConfig &config, std::ostream *os) { *os << config.name; }

class RefusedConfigs : public ::testing::TestWithParam<RefusedConfig> {};

TEST_P(RefusedConfigs, AreSaidInWords) {
    const Folder folder;
    // An error that is not a SettingsError escapes from here and fails the test as an exception.
    const std::string said = refusal(folder, GetParam().text);
    // Fatal, because looking for words in an empty string would only add failures that say
    // nothing. The text is cut to 200 characters for the long rows.
    ASSERT_FALSE(said.empty()) << "taken: " << GetParam().text.substr(0, 200);
    for (const auto &words : GetParam().said) EXPECT_NE(said.find(words), std::string::npos) << said;
    // Whatever the file holds, the error stays a line one reads.
    EXPECT_LT(said.size(), 600u) << said;
}

// Two members without braces, so that a row can put its own key behind them.
const std::string bridgeAndRig = R"("bridge":"127.0.0.1","rig":"a")";

// The order of the checks shows in these rows. NestedDeep has neither bridge nor rig and Huge (2
// << 20 = 2097152 letters) has no bridge, yet both expect words about depth or size, so those
// limits must be applied before missing keys are reported. OneKeyTwice repeats the very same
// spelling, which a plain JSON parse into an object would fold into one value without a word.
INSTANTIATE_TEST_SUITE_P(
    Gateway, RefusedConfigs,
    ::testing::Values(
        RefusedConfig{"OneKeyCamelAndDashed",
                      "{" + bridgeAndRig + R"(,"pollMs":200,"poll-ms":300})",
                      {"\"pollMs\" and \"poll-ms\"", "spelt two ways"}},
        RefusedConfig{"OneKeySnakeAndCamel",
                      "{" + bridgeAndRig + R"(,"http_token_file":"a","httpTokenFile":"b"})",
                      {"\"http_token_file\" and \"httpTokenFile\""}},
        RefusedConfig{"OneKeyInTwoLetterCases", R"({"rig":"a","Rig":"b","bridge":"127.0.0.1"})", {"spelt two ways"}},
        RefusedConfig{"OneKeyTwice", R"({"rig":"a","rig":"b","bridge":"127.0.0.1"})", {"\"rig\" twice"}},
        RefusedConfig{"UnknownKey",
                      "{" + bridgeAndRig + R"(,"polMs":200})",
                      {"unknown key \"polMs\"", "pollMs", "clientId", "httpTokenRequired", "httpReadTokenFile",
                       "haDiscovery", "poll_ms"}},
        RefusedConfig{"LongUnknownKey",
                      "{" + bridgeAndRig + ",\"" + std::string(100000, 'x') + "\":1}",
                      {"unknown key \"xxxx", "…\""}},
        RefusedConfig{"UserInAnySpelling", "{" + bridgeAndRig + R"(,"USER":"alice"})", {"--credentials file"}},
        RefusedConfig{"PollMsAsText", "{" + bridgeAndRig + R"(,"poll_ms":"fast"})", {"\"poll_ms\"", "milliseconds"}},
        RefusedConfig{"TokenRequiredAsText",
                      "{" + bridgeAndRig + R"(,"http":"127.0.0.1:8081","http-token-required":"yes"})",
                      {"true or false"}},
        RefusedConfig{"NestedDeep",
                      "{\"eds\":" + std::string(100000, '[') + std::string(100000, ']') + "}",
                      {"nests deeper than"}},
        RefusedConfig{"Huge", "{\"rig\":\"" + std::string(2 << 20, 'a') + "\"}", {"larger than"}},
        RefusedConfig{"NotAnObject", "[1,2]", {"must hold a JSON object"}},
        RefusedConfig{"NotJson", "{\"rig\":", {"is not JSON"}}),
    [](const ::testing::TestParamInfo<RefusedConfig> &param) { return param.param.name; });

// The files velkgate is given, each made wrong one way. They are read at
// start, so velkgate stops at once with the words and status 2 (given 20 s,
// which only a velkgate that goes on to run uses up).
struct BadFile {
    std::string name;
    std::vector<std::string> arguments;  // FOLDER/ stands for the test's folder
    // Looked for in the output of the whole run, so a part of the message is enough.
    std::string said;
};

void PrintTo(const BadFile &file, std::ostream *os) { *os << file.name; }

// The keys and certificates are made once for the whole suite and shared by its cases, since RSA
// keys take time to generate. The cases only read the files; one that changed them would affect
// those after it.
class BadFiles : public ::testing::TestWithParam<BadFile> {
protected:
    // Runs before the first case. A failure is only recorded in made_, because each case decides
    // for itself whether to skip or to fail.
    static void SetUpTestSuite() {
        folder_ = new Folder;
        const auto dir = folder_->path.string();
        // Makes one.key and two.key, each with a self-signed certificate, then locked.key, which
        // is one.key encrypted under a passphrase. The "|| exit 1" matters: a shell loop ends with
        // the status of its last round, so a failure for "one" would be hidden by a success for
        // "two".
        const auto made = velk::test::runToEnd(
            {"sh", "-c",
             "cd '" + dir +
                 "' && for n in one two; do openssl req -x509 -newkey rsa:2048 -nodes -keyout $n.key -out $n.crt "
                 "-subj /CN=$n -days 2 || exit 1; done && openssl rsa -in one.key -aes256 -passout pass:x "
                 "-out locked.key"},
            true);
        made_ = made.exitCode == 0;
        if (!made_) std::fprintf(stderr, "openssl: %s\n", made.output.c_str());
        folder_->write("empty", "");
        folder_->write("notes.txt", "not a data sheet\n");
        fs::create_directory(folder_->path / "folder");
    }
    // Deleting the Folder removes the files as well.
    static void TearDownTestSuite() {
        delete folder_;
        folder_ = nullptr;
    }
    // A pointer, so that the folder is made when the suite starts and not while static objects are
    // initialised.
    static Folder *folder_;
    static bool made_;
};

Folder *BadFiles::folder_ = nullptr;
bool BadFiles::made_ = false;

TEST_P(BadFiles, StopTheStartInWordsWithStatus2) {
    // Comes before the check of made_: where openssl is missing, the set-up has failed too, and
    // that should count as skipped and not as failed.
    if (access("/usr/bin/openssl", X_OK) != 0) GTEST_SKIP() << "openssl is not installed";
    ASSERT_TRUE(made_) << "openssl made no certificates";
    // The timeout program exits with 124 when the time is up, so a velkgate that runs on cannot be
    // taken for one that stopped with 2.
    std::vector<std::string> command{"timeout", "20", VELKGATE_PATH, "--bridge",   "127.0.0.1",
                                     "--rig",   "a",  "--broker",    "127.0.0.1:1"};
    // Taken by value, as the parameter is const and the placeholder is replaced in place.
    for (auto a : GetParam().arguments) {
        // 7 is the length of "FOLDER/". The search covers the whole argument because a data sheet
        // is written with its node in front: "1:FOLDER/absent.eds" keeps its "1:".
        if (const auto at = a.find("FOLDER/"); at != std::string::npos) a.replace(at, 7, folder_->path.string() + "/");
        command.push_back(a);
    }
    const auto run = velk::test::runToEnd(command, true);
    EXPECT_EQ(run.exitCode, 2) << run.output;
    EXPECT_NE(run.output.find(GetParam().said), std::string::npos) << run.output;
}

// Each row spoils one file and leaves the others good, so the message can only be about that one.
// locked.key belongs to one.crt, so the passphrase is all that is wrong with it. two.key is a
// sound key, so nothing but a comparison with the certificate can refuse it. one.crt is
// self-signed and can stand as its own CA file.
INSTANTIATE_TEST_SUITE_P(
    Gateway, BadFiles,
    ::testing::Values(
        BadFile{"DataSheetMissing", {"--eds", "1:FOLDER/absent.eds"}, "absent.eds of node 1 (--eds): No such file"},
        BadFile{"DataSheetAFolder", {"--eds", "2:FOLDER/folder"}, "folder of node 2 (--eds): Is a directory"},
        BadFile{"DataSheetEmpty", {"--eds", "1:FOLDER/empty"}, "empty of node 1 (--eds): it is empty"},
        BadFile{"DataSheetOfNoObjects", {"--eds", "1:FOLDER/notes.txt"}, "notes.txt of node 1 holds no objects"},
        BadFile{"CaFileMissing", {"--cafile", "FOLDER/absent.crt"}, "cannot read --cafile"},
        BadFile{"CaFileNoCertificate", {"--cafile", "FOLDER/notes.txt"}, "holds no certificate in PEM"},
        BadFile{"CaFileAKey", {"--cafile", "FOLDER/one.key"}, "holds no certificate in PEM"},
        BadFile{"CertMissing",
                {"--cafile", "FOLDER/one.crt", "--cert", "FOLDER/absent.crt", "--key", "FOLDER/one.key"},
                "cannot read --cert"},
        BadFile{"CertAKey",
                {"--cafile", "FOLDER/one.crt", "--cert", "FOLDER/one.key", "--key", "FOLDER/one.key"},
                "is not a certificate in PEM"},
        BadFile{"KeyMissing",
                {"--cafile", "FOLDER/one.crt", "--cert", "FOLDER/one.crt", "--key", "FOLDER/absent.key"},
                "cannot read --key"},
        BadFile{"KeyACertificate",
                {"--cafile", "FOLDER/one.crt", "--cert", "FOLDER/one.crt", "--key", "FOLDER/one.crt"},
                "is not a private key in PEM"},
        BadFile{"KeyWithPassphrase",
                {"--cafile", "FOLDER/one.crt", "--cert", "FOLDER/one.crt", "--key", "FOLDER/locked.key"},
                "without a passphrase"},
        BadFile{"KeyOfAnotherCertificate",
                {"--cafile", "FOLDER/one.crt", "--cert", "FOLDER/one.crt", "--key", "FOLDER/two.key"},
                "is not the key of --cert"}),
    [](const ::testing::TestParamInfo<BadFile> &param) { return param.param.name; });

}  // namespace
