#include <gtest/gtest.h>

#include "base/Error.h"
#include "core/source/UpdateUrls.h"

namespace kelvane {
namespace {

const QString kMirror = QStringLiteral("http://mirror.example/pub/hosted/client/updater-images/client/");

TEST(UpdateUrlsTest, SourceZeroIsTheMirrorAndEveryOtherSourceTheUpdateHost) {
    EXPECT_EQ(HostKeyForSource(0), "MirrorHost");
    EXPECT_EQ(HostKeyForSource(1), "UpdateHost");
    EXPECT_EQ(HostKeyForSource(7), "UpdateHost");
    EXPECT_EQ(SourceBaseUrl(0, "mirror.example"), kMirror);
    EXPECT_EQ(SourceBaseUrl(1, "updates.example"), "http://updates.example/updater-images/client/");
    EXPECT_EQ(SourceBaseUrl(2, "updates.example"), "http://updates.example/updater-images/client/");
}

TEST(UpdateUrlsTest, HostSettingMayCarryAPort) {
    EXPECT_EQ(SourceBaseUrl(0, "127.0.0.1:8080"), "http://127.0.0.1:8080/pub/hosted/client/updater-images/client/");
    EXPECT_EQ(SourceBaseUrl(1, "files.example:80"), "http://files.example:80/updater-images/client/");
    EXPECT_EQ(SourceBaseUrl(1, "[::1]:8080"), "http://[::1]:8080/updater-images/client/");
    EXPECT_EQ(SourceBaseUrl(1, "localhost"), "http://localhost/updater-images/client/");
}

TEST(UpdateUrlsTest, EmptyHostSettingNamesItsKey) {
    try {
        SourceBaseUrl(0, "");
        FAIL() << "expected an error";
    } catch (const Error& error) {
        EXPECT_EQ(error.message(),
                  QStringLiteral("Für die Quelle ist kein Server eingestellt: Schlüssel \"MirrorHost\" "
                                 "im Abschnitt [Kelvane] von Kelvane.ini."));
    }
    try {
        SourceBaseUrl(1, "");
        FAIL() << "expected an error";
    } catch (const Error& error) {
        EXPECT_TRUE(error.message().contains("\"UpdateHost\"")) << error.what();
    }
}

// The address as a browser shows it names the same host.
TEST(UpdateUrlsTest, HostSettingMayCarryTheSchemeAndASlash) {
    for (const char* host : {"mirror.example:8080", "http://mirror.example:8080", "HTTP://mirror.example:8080/"}) {
        SCOPED_TRACE(host);
        EXPECT_EQ(SourceBaseUrl(1, QString::fromUtf8(host)),
                  QStringLiteral("http://mirror.example:8080/updater-images/client/"));
        EXPECT_EQ(CheckedHost(1, QString::fromUtf8(host)), QStringLiteral("mirror.example:8080"));
    }
}

TEST(UpdateUrlsTest, HostSettingThatIsNoPlainHostIsRefusedNamingKeyAndValue) {
    const char* bad[] = {
        "https://mirror.example", // another scheme
        "http://mirror.example/other/",  // a path after the scheme
        "ftp://mirror.example",   // another scheme
        "mirror.example/other",   // a path
        "user@mirror.example",    // a login
        "mirror example",         // a blank
        " mirror.example",        // a leading blank
        "mirror.example:",        // a colon without port
        "mirror.example:80x",     // a port that is no number
        "mirror.example:0",       // ports run from 1
        "mirror.example:65536",   // to 65535
        "mirror.example?x",       // a query
        "mirror.example#x",       // a fragment
        "-mirror.example",        // not a host name
        "mürror.example",         // beyond ASCII
        "[::1",                   // an unclosed bracket
    };
    for (const char* host : bad) {
        SCOPED_TRACE(host);
        try {
            SourceBaseUrl(1, QString::fromUtf8(host));
            ADD_FAILURE() << "expected an error";
        } catch (const Error& error) {
            EXPECT_TRUE(error.message().contains("\"UpdateHost\"")) << error.what();
            EXPECT_TRUE(error.message().contains(QString::fromUtf8(host))) << error.what();
        }
    }
}

TEST(UpdateUrlsTest, DefaultHostSettingExistsForTheTwoHostKeysOnly) {
    // The values themselves are whatever the build was configured with; keys compare as settings keys do.
    EXPECT_EQ(DefaultHostSetting("mirrorhost"), DefaultHostSetting("MirrorHost"));
    EXPECT_EQ(DefaultHostSetting("UPDATEHOST"), DefaultHostSetting("UpdateHost"));
    EXPECT_EQ(DefaultHostSetting("Client"), QString());
    EXPECT_EQ(DefaultHostSetting(""), QString());
}

struct UrlCase {
    const char* versionDir;
    const char* platformOrSection;
    const char* imagePath;  // nullptr: the manifest URL
    const char* expected;   // after the mirror's base URL
};

TEST(UpdateUrlsTest, JoinsManifestAndImageUrlsEncodingOnlyWhatCannotStandInAPath) {
    const UrlCase cases[] = {
        {"1234", "win64", nullptr, "1234/client_win64.ini"},
        {"1234", "common_client", "x/y.dat.gz", "1234/common_client/x/y.dat.gz"},
        {"1234", "bin_linux_amd64", "bin/client", "1234/bin_linux_amd64/bin/client"},
        // Names a listing may hold: signs and prefixes stay, a leading blank is encoded.
        {"-5", "win32", nullptr, "-5/client_win32.ini"},
        {"+12", "win32", nullptr, "+12/client_win32.ini"},
        {"$1F", "win32", nullptr, "$1F/client_win32.ini"},
        {" 12", "win32", nullptr, "%2012/client_win32.ini"},
        // Image paths from a manifest cannot add a query, a fragment or an escape of their own.
        {"1", "common_client", "a b/c d.gz", "1/common_client/a%20b/c%20d.gz"},
        {"1", "common_client", "x.gz?y=1", "1/common_client/x.gz%3Fy=1"},
        {"1", "common_client", "x.gz#top", "1/common_client/x.gz%23top"},
        {"1", "common_client", "100%.gz", "1/common_client/100%25.gz"},
        {"1", "common_client", "pre%2Fencoded.gz", "1/common_client/pre%252Fencoded.gz"},
        {"1", "common_client", "tab\there.gz", "1/common_client/tab%09here.gz"},
        {"1", "common_client", "del\x7f.gz", "1/common_client/del%7F.gz"},
        {"1", "common_client", "Größe/ü.gz", "1/common_client/Gr%C3%B6%C3%9Fe/%C3%BC.gz"},
        // Everything else a path may hold stays as it is.
        {"1", "common_client", "a-b_c.d~e!$&'()*+,;=:@/f.gz", "1/common_client/a-b_c.d~e!$&'()*+,;=:@/f.gz"},
    };
    for (const UrlCase& c : cases) {
        SCOPED_TRACE(c.expected);
        const QString url =
            c.imagePath == nullptr
                ? ManifestUrl(kMirror, QString::fromUtf8(c.versionDir), QString::fromUtf8(c.platformOrSection))
                : ImageUrl(kMirror, QString::fromUtf8(c.versionDir), QString::fromUtf8(c.platformOrSection),
                           QString::fromUtf8(c.imagePath));
        EXPECT_EQ(url, kMirror + QString::fromUtf8(c.expected));
    }
}

TEST(UpdateUrlsTest, EncodesEveryControlCharacterAndLeavesPrintableAsciiButTheFourAlone) {
    for (int code = 0; code < 0x80; ++code) {
        const QString piece(QChar(static_cast<char16_t>(code)));
        const QString encoded = EncodeUrlPath(piece);
        const bool mustEncode = code <= 0x20 || code == 0x7F || code == '?' || code == '#' || code == '%';
        if (mustEncode)
            EXPECT_EQ(encoded, QStringLiteral("%%1").arg(code, 2, 16, QLatin1Char('0')).toUpper()) << code;
        else
            EXPECT_EQ(encoded, piece) << code;
    }
}

}  // namespace
}  // namespace kelvane
