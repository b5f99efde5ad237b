#include <gtest/gtest.h>

#include <optional>

#include "base/Error.h"
#include "core/settings/ProgramSettings.h"
#include "platform/FileSystem.h"
#include "platform/HttpClient.h"
#include "support/ErrorMessageOf.h"
#include "support/TempTree.h"

namespace kelvane {
namespace {

struct TimeoutCase {
    QByteArray line;             // the settings line, empty for none
    std::optional<int> seconds;  // nothing: the value is refused
};

// A missing key or an empty value means the default; whatever else is not integer text of at least 1 is an error
// naming the key and the file, so a slip of the keyboard does not quietly leave the limit at its default.
TEST(ProgramSettingsTest, TimeoutSettingsAreReadOrRefused) {
    const QList<TimeoutCase> cases{
        {"", 30},
        {"ConnectTimeout=", 30},
        {"ConnectTimeout=5", 5},
        {"ConnectTimeout = 12 ", 12},
        {"ConnectTimeout=$10", 16},
        {"ConnectTimeout=2147483647", 2147483647},
        {"ConnectTimeout=0", std::nullopt},
        {"ConnectTimeout=-3", std::nullopt},
        {"ConnectTimeout=5s", std::nullopt},
        {"ConnectTimeout=abc", std::nullopt},
        {"ConnectTimeout=2147483648", std::nullopt},
    };
    const test::TempTree tree;
    for (const TimeoutCase& c : cases) {
        SCOPED_TRACE(c.line.toStdString());
        const QString path = tree.Write(QStringLiteral("Kelvane.ini"), "[Kelvane]\r\n" + c.line + "\r\n");
        const IniFile settings(path);
        if (c.seconds) {
            EXPECT_EQ(TimeoutSetting(settings, QStringLiteral("ConnectTimeout"), 30), *c.seconds);
            continue;
        }
        try {
            TimeoutSetting(settings, QStringLiteral("ConnectTimeout"), 30);
            ADD_FAILURE() << "expected an error";
        } catch (const Error& error) {
            const QString value = QString::fromUtf8(c.line.mid(c.line.indexOf('=') + 1)).trimmed();
            EXPECT_EQ(
                error.message(),
                QStringLiteral("Die Einstellung \u201eConnectTimeout\u201c in %1 ist ungültig: \u201e%2\u201c ist "
                               "keine ganze Zahl von Sekunden ab 1. Bitte den Wert berichtigen oder die Zeile "
                               "löschen (Vorgabe: 30).")
                    .arg(FileSystem::FullPath(path), value));
        }
    }
}

// The install's own limits are read as strictly, with their ranges: a value outside gives an error naming the key,
// the file and the range.
TEST(ProgramSettingsTest, InstallSettingsAreReadWithinTheirRanges) {
    const struct {
        const char* key;
        int (*reader)(const IniFile&);
        int fallback;
        QByteArray value;
        std::optional<int> expected;
        const char* range;
    } cases[] = {
        {"Retries", RetriesSetting, 3, "", 3, ""},
        {"Retries", RetriesSetting, 3, "0", 0, ""},
        {"Retries", RetriesSetting, 3, "10", 10, ""},
        {"Retries", RetriesSetting, 3, "11", std::nullopt, "von Versuchen von 0 bis 10"},
        {"Retries", RetriesSetting, 3, "-1", std::nullopt, "von Versuchen von 0 bis 10"},
        {"Downloads", DownloadsSetting, 4, "", 4, ""},
        {"Downloads", DownloadsSetting, 4, "1", 1, ""},
        {"Downloads", DownloadsSetting, 4, "64", 64, ""},
        {"Downloads", DownloadsSetting, 4, "0", std::nullopt, "von gleichzeitigen Downloads von 1 bis 64"},
        {"Downloads", DownloadsSetting, 4, "vier", std::nullopt, "von gleichzeitigen Downloads von 1 bis 64"},
        {"ImageCacheMiB", ImageCacheSetting, 2048, "", 2048, ""},
        {"ImageCacheMiB", ImageCacheSetting, 2048, "0", 0, ""},
        {"ImageCacheMiB", ImageCacheSetting, 2048, "1048576", 1048576, ""},
        {"ImageCacheMiB", ImageCacheSetting, 2048, "1048577", std::nullopt, "von MiB von 0 bis 1048576"},
    };
    const test::TempTree tree;
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.key) + "=" + c.value.toStdString());
        const QString path =
            tree.Write(QStringLiteral("Kelvane.ini"),
                       c.value.isEmpty() ? QByteArray("[Kelvane]\r\n")
                                         : "[Kelvane]\r\n" + QByteArray(c.key) + "=" + c.value + "\r\n");
        const IniFile settings(path);
        if (c.expected) {
            EXPECT_EQ(c.reader(settings), *c.expected);
            continue;
        }
        EXPECT_EQ(test::ErrorMessageOf([&] { c.reader(settings); }),
                  QStringLiteral("Die Einstellung \u201e%1\u201c in %2 ist ungültig: \u201e%3\u201c ist keine ganze "
                                 "Zahl %4. Bitte den Wert berichtigen oder die Zeile löschen (Vorgabe: %5).")
                      .arg(QString::fromLatin1(c.key), FileSystem::FullPath(path), QString::fromUtf8(c.value),
                           QString::fromLatin1(c.range), QString::number(c.fallback)));
    }
}

// "Proxy": empty for the environment, "direct", or an http:// URL; "MaxRate": bytes a second with K or M. A refused
// Proxy is shown without its user and password.
TEST(ProgramSettingsTest, ProxyAndMaxRateAreReadOrRefused) {
    using Kind = ProxySetting::Kind;
    const struct {
        QByteArray value;
        std::optional<ProxySetting> proxy;
        const char* shown;  // in messages and listings
    } proxies[] = {
        {"", ProxySetting{}, ""},
        {"direct", ProxySetting{Kind::Direct, {}}, "direct"},
        {"Direct", ProxySetting{Kind::Direct, {}}, "direct"},
        {"http://proxy.example:3128", ProxySetting{Kind::Given, "http://proxy.example:3128"},
         "http://proxy.example:3128"},
        {"http://proxy.example:3128/", ProxySetting{Kind::Given, "http://proxy.example:3128/"},
         "http://proxy.example:3128/"},
        {"http://anna:s3cret@10.0.0.1:8080", ProxySetting{Kind::Given, "http://anna:s3cret@10.0.0.1:8080"},
         "http://10.0.0.1:8080"},
        {"http://anna@[fd00::1]:8080", ProxySetting{Kind::Given, "http://anna@[fd00::1]:8080"},
         "http://[fd00::1]:8080"},
        {"https://anna:s3cret@proxy.example", std::nullopt, "https://proxy.example"},
        // Without a scheme, as http_proxy takes it.
        {"proxy.example:3128", ProxySetting{Kind::Given, "http://proxy.example:3128"}, "http://proxy.example:3128"},
        {"socks5://proxy.example:1080", std::nullopt, "socks5://proxy.example:1080"},
        {"http://anna:s3cret@proxy.example:3128/path", std::nullopt, "http://proxy.example:3128/path"},
        {"http://proxy.example:99999", std::nullopt, "http://proxy.example:99999"},
        {"http://", std::nullopt, "http://"},
    };
    const test::TempTree tree;
    for (const auto& c : proxies) {
        SCOPED_TRACE(c.value.toStdString());
        const QString path = tree.Write(QStringLiteral("Kelvane.ini"), "[Kelvane]\r\nProxy=" + c.value + "\r\n");
        const IniFile settings(path);
        if (c.proxy) {
            EXPECT_EQ(ProxySettingOf(settings), *c.proxy);
            EXPECT_EQ(ProxySettingOf(settings).Shown(), QString::fromUtf8(c.shown));
            continue;
        }
        const QString message = test::ErrorMessageOf([&] { ProxySettingOf(settings); });
        EXPECT_TRUE(
            message.startsWith(QStringLiteral("Die Einstellung \u201eProxy\u201c in %1 ist ungültig: \u201e%2\u201c "
                                              "ist keine Proxy-Adresse der Form http://host:port")
                                   .arg(FileSystem::FullPath(path), QString::fromUtf8(c.shown))))
            << message.toStdString();
        EXPECT_FALSE(message.contains(QStringLiteral("s3cret")));
    }

    const struct {
        QByteArray value;
        std::optional<qint64> rate;
    } rates[] = {
        {"", 0},          {"0", 0},
        {"4096", 4096},   {"500K", 512000},
        {"500k", 512000}, {"5M", 5242880},
        {"5m", 5242880},  {"5X", {}},
        {"-1", {}},       {"5 M", {}},
        {"1.5M", {}},     {"K", {}},
        {"5MB", {}},      {"9999999999999", {}},
    };
    for (const auto& c : rates) {
        SCOPED_TRACE(c.value.toStdString());
        const IniFile settings(tree.Write(QStringLiteral("Kelvane.ini"), "[Kelvane]\r\nMaxRate=" + c.value + "\r\n"));
        if (c.rate) {
            EXPECT_EQ(MaxRateSetting(settings), *c.rate);
        } else {
            EXPECT_TRUE(test::ErrorMessageOf([&] {
                            MaxRateSetting(settings);
                        }).contains(QStringLiteral("\u201eMaxRate\u201c")));
        }
    }
}

TEST(ProgramSettingsTest, TransferLimitsReachTheClient) {
    const test::TempTree tree;
    HttpClient client;
    ApplyTransferLimits(IniFile(tree.Write(QStringLiteral("Kelvane.ini"), "[Kelvane]\r\nStallTimeout=7\r\n")), client);
    EXPECT_EQ(client.ConnectTimeoutSeconds(), HttpClient::kDefaultConnectTimeoutSeconds);
    EXPECT_EQ(client.StallTimeoutSeconds(), 7);

    EXPECT_EQ(client.Proxy(), ProxySetting{});
    EXPECT_EQ(client.RateLimit(), nullptr);

    ApplyTransferLimits(IniFile(tree.Write(QStringLiteral("Proxied.ini"),
                                           "[Kelvane]\r\nStallTimeout=7\r\n"
                                           "Proxy=http://proxy.example:3128\r\n"
                                           "MaxRate=5M\r\n")),
                        client);
    EXPECT_EQ(client.Proxy(), (ProxySetting{ProxySetting::Kind::Given, "http://proxy.example:3128"}));
    ASSERT_NE(client.RateLimit(), nullptr);
    EXPECT_EQ(client.RateLimit()->BytesPerSecond(), 5 * 1024 * 1024);

    const IniFile bad(tree.Write(QStringLiteral("Bad.ini"), "[Kelvane]\r\nStallTimeout=7\r\nConnectTimeout=x\r\n"));
    EXPECT_THROW(ApplyTransferLimits(bad, client), Error);
    EXPECT_EQ(client.StallTimeoutSeconds(), 7);  // a refused setting changes nothing
}

}  // namespace
}  // namespace kelvane
