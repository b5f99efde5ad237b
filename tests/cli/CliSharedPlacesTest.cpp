// What other processes of the same program, other users and odd file names may and may not change: two kelvane-cli
// from one program directory at once, targets whose names are not UTF-8, caches that are not the user's own.
#include <dirent.h>
#include <fcntl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <QDir>
#include <QFileInfo>
#include <QRegularExpression>
#include <QScopeGuard>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <functional>
#include <future>
#include <memory>
#include <optional>
#include <thread>
#include <vector>

#include "CliFixture.h"
#include "core/compare/DigestCache.h"
#include "core/settings/ProgramSettings.h"
#include "digest/md5.h"
#include "platform/FileSystem.h"
#include "platform/ReadOnlyFile.h"
#include "support/PrivateUserDirectories.h"

namespace kelvane::test {
namespace {

const QString kOld = QStringLiteral("1001");
const QString kNew = QStringLiteral("1002");

QStringList Command(const QString& command, const QString& version, const QString& target) {
    return {command,
            QStringLiteral("--source"),
            QStringLiteral("1"),
            QStringLiteral("--version"),
            version,
            QStringLiteral("--target"),
            target,
            QStringLiteral("--platform"),
            QStringLiteral("win32")};
}

class CliSharedPlaces : public CliFixture {
protected:
    static constexpr int kFiles = 200;

    // The same files in both versions, each with other bytes, so a row of one version never matches the other.
    static QList<SourceFile> Version(const QString& version) {
        QList<SourceFile> files;
        for (int i = 0; i < kFiles; ++i) {
            const QString name = QStringLiteral("dir%1/file%2.txt").arg(i % 7).arg(i);
            files.append({QStringLiteral("common_client"), name + QStringLiteral(".gz"), name,
                          QStringLiteral("%1 of version %2").arg(name, version).toUtf8()});
        }
        return files;
    }

    static std::map<QString, TreeFile> Expected(const QList<SourceFile>& files) {
        std::map<QString, TreeFile> tree;
        for (const SourceFile& file : files) tree[file.installedPath] = {file.content, 0644};
        return tree;
    }

    void SetUp() override {
        CliFixture::SetUp();
        WriteSettings();
        ServeVersion(kOld, QStringLiteral("win32"), Version(kOld));
        ServeVersion(kNew, QStringLiteral("win32"), Version(kNew));
    }
};

// One process installs 1001 into A over and over while others, from the same program directory and so with the
// same Kelvane.tmp, compare and install 1002 into B: each works from the manifest it fetched itself, so A holds
// exactly 1001 after every round.
TEST_F(CliSharedPlaces, EachInstallWorksFromTheManifestItFetchedItself) {
    const TempTree other;
    std::atomic<bool> stop{false};
    std::atomic<int> otherRuns{0};
    // One neighbour compares and installs, three more only compare: each of them replaces Kelvane.tmp.
    std::vector<std::thread> neighbours;
    for (int n = 0; n < 4; ++n)
        neighbours.emplace_back([&, n] {
            while (!stop) {
                Cli(Command(QStringLiteral("diff"), kNew, other.Root()));
                if (n == 0) Cli(Command(QStringLiteral("install"), kNew, other.Root()));
                ++otherRuns;
            }
        });
    const auto expected = Expected(Version(kOld));
    for (int round = 0; round < 20; ++round) {
        QDir(InstallDir()).removeRecursively();
        QDir().mkpath(InstallDir());
        const CliRun run = Cli(Command(QStringLiteral("install"), kOld, InstallDir()));
        EXPECT_EQ(run.exitCode, 0) << run.err.toStdString();
        EXPECT_TRUE(ReadTree(InstallDir()) == expected) << "round " << round;
    }
    stop = true;
    for (std::thread& neighbour : neighbours) neighbour.join();
    EXPECT_GT(otherRuns.load(), 0);
    EXPECT_TRUE(ReadTree(other.Root()) == Expected(Version(kNew)));
}

// The process id a child reports through a pipe from its setup, read by the test.
class PidPipe {
public:
    PidPipe() {
        if (::pipe(ends_) != 0) ends_[0] = ends_[1] = -1;
    }
    ~PidPipe() {
        ::close(ends_[0]);
        ::close(ends_[1]);
    }
    PidPipe(const PidPipe&) = delete;
    PidPipe& operator=(const PidPipe&) = delete;

    // For the child's setup: tells the child's id after doing more.
    std::function<void()> Teller(std::function<void()> more = {}) const {
        const int end = ends_[1];
        return [end, more] {
            if (more) more();
            const pid_t pid = ::getpid();
            if (::write(end, &pid, sizeof pid) != sizeof pid) ::_exit(126);
        };
    }
    pid_t Read() const {
        pid_t pid = -1;
        return ::read(ends_[0], &pid, sizeof pid) == static_cast<ssize_t>(sizeof pid) ? pid : -1;
    }

private:
    int ends_[2];
};

// The named pending files below dir that process pid marked as its own.
QStringList NamedPendingFilesOf(pid_t pid, const QString& dir) {
    const QRegularExpression own(QStringLiteral("^\\..+\\.kelvane-%1-[0-9]+-[A-Za-z0-9]{6}$").arg(pid));
    QStringList found;
    for (const auto& [path, file] : ReadTree(dir))
        if (own.match(QFileInfo(path).fileName()).hasMatch()) found << path;
    return found;
}

// With too few descriptors to keep every pending file unnamed, an install holds named pending files until its
// commit. A second install into the same installation, started meanwhile, sweeps away only what ended processes
// left: the first install still finds its files and succeeds.
TEST_F(CliSharedPlaces, ASecondInstallLeavesTheNamedPendingFilesOfARunningOne) {
    const QString slow = QStringLiteral("1003");
    const QList<SourceFile> files = Version(slow);
    ServeVersion(slow, QStringLiteral("win32"), files);
    // The last image keeps the first install waiting, every other file unpacked, until the second has ended.
    std::promise<void> release;
    const std::shared_future<void> released = release.get_future().share();
    auto releaseOnce = qScopeGuard([&] { release.set_value(); });
    const TestHttpServer::Response last{.contentType = "application/x-gzip", .body = GzipImage(files.last().content)};
    Server().Serve(ImagePath(slow, files.last()), [released, last](const TestHttpServer::Request&) {
        released.wait_for(std::chrono::seconds(60));
        return last;
    });

    const PidPipe pids;
    CliRun first;
    std::thread firstRun([&] {
        QStringList arguments = Command(QStringLiteral("install"), slow, InstallDir());
        arguments << QStringLiteral("--jobs") << QStringLiteral("1");
        first = Cli(arguments, pids.Teller([] {
            // At most 128 pending files unnamed; the rest of the limit leaves room for the spool (64 files).
            const rlimit limit{256, 256};
            ::setrlimit(RLIMIT_NOFILE, &limit);
        }));
    });
    const pid_t pid = pids.Read();
    QStringList named;
    for (int i = 0; i < 1000 && named.size() < 60; ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
        named = NamedPendingFilesOf(pid, InstallDir());
    }
    EXPECT_GE(named.size(), 60);

    const CliRun second = Cli(Command(QStringLiteral("install"), kNew, InstallDir()));
    EXPECT_EQ(second.exitCode, 0) << second.err.toStdString();
    const QStringList left = NamedPendingFilesOf(pid, InstallDir());
    for (const QString& path : named) EXPECT_TRUE(left.contains(path)) << path.toStdString();

    releaseOnce.dismiss();
    release.set_value();
    firstRun.join();
    // The second install changed what the first had compared: the first writes nothing over it, and its pending
    // files go with it. The installation is the second's version, whole.
    EXPECT_EQ(first.exitCode, 4) << first.err.toStdString();
    EXPECT_TRUE(first.err.contains(QStringLiteral("seit dem Vergleich verändert"))) << first.err.toStdString();
    EXPECT_EQ(ReadTree(InstallDir()), Expected(Version(kNew)));
    EXPECT_TRUE(NamedPendingFilesOf(pid, InstallDir()).isEmpty());
}

// Interrupted while it writes the manifest copy, a run may leave a pending file beside Kelvane.tmp; the next run
// that writes the copy removes it.
TEST_F(CliSharedPlaces, AnInterruptWhileTheCopyIsWrittenLeavesNothingOnceTheNextRunHasWritten) {
    const QString large = QStringLiteral("1004");
    QList<SourceFile> many;
    for (int i = 0; i < 40000; ++i)
        many.append({QStringLiteral("common_client"), QStringLiteral("f%1.gz").arg(i), QStringLiteral("f%1").arg(i),
                     QByteArray::number(i)});
    ServeVersion(large, QStringLiteral("win32"), many);
    const QRegularExpression pending(QStringLiteral("^\\.Kelvane\\.tmp\\.kelvane-"));
    const auto leftovers = [&] { return QDir(ExeDir()).entryList(QDir::Files | QDir::Hidden).filter(pending); };

    int interrupted = 0;
    for (int round = 0; round < 10 && interrupted == 0; ++round) {
        const PidPipe pids;
        std::thread run([&] { Cli(Command(QStringLiteral("diff"), large, InstallDir()), pids.Teller()); });
        const pid_t pid = pids.Read();
        const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(20);
        while (std::chrono::steady_clock::now() < until && ::kill(pid, 0) == 0) {
            if (!leftovers().isEmpty()) {
                ::kill(pid, SIGINT);
                ++interrupted;
                break;
            }
        }
        run.join();
    }
    const CliRun next = Cli(Command(QStringLiteral("diff"), large, InstallDir()));
    EXPECT_EQ(next.exitCode, 1) << next.err.toStdString();
    EXPECT_EQ(leftovers(), QStringList());
    RecordProperty("interrupted", interrupted);
}

// The names in dir as the directory holds them, bytes that are not UTF-8 included (QDir leaves those out).
QList<QByteArray> RawEntries(const QByteArray& dir) {
    QList<QByteArray> names;
    std::unique_ptr<DIR, int (*)(DIR*)> entries(::opendir(dir.constData()), &::closedir);
    while (const dirent* entry = entries ? ::readdir(entries.get()) : nullptr) {
        const QByteArray name(entry->d_name);
        if (name != "." && name != "..") names << name;
    }
    return names;
}

// Runs the program through the shell so that an argument may hold bytes that are not UTF-8: script sees the
// program as $0 and the further arguments as $1, $2, ...
CliRun RunThroughShell(const QString& program, const QString& script, const QStringList& arguments) {
    return RunCli(QStringLiteral("/bin/sh"), QStringList{QStringLiteral("-c"), script, program} + arguments);
}

// A target whose name holds the byte 0xff is refused with a message naming it (the byte escaped as the CLI
// escapes every output), never replaced by another name: no directory appears, and nothing is fetched.
TEST_F(CliSharedPlaces, ATargetWhoseNameIsNotUtf8IsRefusedAndNoOtherDirectoryAppears) {
    const QString program = QDir(ExeDir()).filePath(QStringLiteral("kelvane-cli"));
    const QString prefix = InstallDir() + QStringLiteral("/inst_");
    for (const QString& command : {QStringLiteral("install"), QStringLiteral("diff")}) {
        const CliRun run = RunThroughShell(
            program,
            QStringLiteral("exec \"$0\" %1 --source 1 --version 1001 --platform win32 --target \"$1$(printf '\\377')\"")
                .arg(command),
            {prefix});
        EXPECT_EQ(run.exitCode, 2) << command.toStdString();
        EXPECT_EQ(run.err, QStringLiteral("kelvane-cli: Der Pfad \u201e%1\\xff\u201c enthält Bytes, die kein UTF-8 "
                                          "sind, und lässt sich nicht genau verwenden; es wird nichts gelesen und "
                                          "nichts geschrieben.\n")
                               .arg(prefix));
    }
    EXPECT_EQ(RawEntries(QFile::encodeName(InstallDir())), QList<QByteArray>());
    EXPECT_TRUE(Server().Requests().empty());
}

// The same byte in "Client" of the settings is read exactly and refused the same way, even where a directory of
// that very name exists: nothing is written into it or beside it.
TEST_F(CliSharedPlaces, AClientSettingThatIsNotUtf8IsRefused) {
    const QByteArray target = QFile::encodeName(InstallDir()) + "/inst_\xff";
    ASSERT_EQ(::mkdir(target.constData(), 0755), 0);
    Exe().Write(QStringLiteral("Kelvane.ini"),
                "[Kelvane]\r\nUpdateHost=" + Server().HostAndPort().toUtf8() + "\r\nClient=" + target + "\r\n");
    const CliRun run = Cli({QStringLiteral("install"), QStringLiteral("--source"), QStringLiteral("1"),
                            QStringLiteral("--version"), kOld, QStringLiteral("--platform"), QStringLiteral("win32")});
    EXPECT_EQ(run.exitCode, 2);
    EXPECT_TRUE(run.err.contains(QStringLiteral("\u201e%1/inst_\\xff\u201c enthält Bytes").arg(InstallDir())))
        << run.err.toStdString();
    EXPECT_EQ(RawEntries(QFile::encodeName(InstallDir())), QList<QByteArray>{"inst_\xff"});
    EXPECT_EQ(RawEntries(target), QList<QByteArray>());
    ::rmdir(target.constData());  // a name Qt's own removal could not reach
}

// A digest cache is used only while it is the user's own: with its directory given to another user, or open to
// writes by others, an entry that lies about a file is not believed, one line says so, and root leaves nothing
// of its own in that directory. The same lie in the user's own cache is believed, which shows the lie is there.
TEST_F(CliSharedPlaces, ADigestCacheThatIsNotTheUsersOwnIsNotUsed) {
    if (::geteuid() != 0) GTEST_SKIP() << "needs root to give a directory away";
    struct OwnerCase {
        const char* name;
        uid_t owner;
        mode_t mode;
        bool trusted;
    };
    const OwnerCase cases[] = {
        {"own", 0, 0700, true},
        {"another user's", 65534, 0700, false},
        {"writable by all", 0, 0777, false},
        {"writable by its group", 0, 0770, false},
    };
    const QString file = Install().Write(QStringLiteral("a.txt"), "the real content");
    for (const OwnerCase& c : cases) {
        SCOPED_TRACE(c.name);
        const PrivateUserDirectories home;
        const QString directory = ProgramCacheDirectory();
        {
            // An entry that says the file holds the empty message, recorded as if the file had been read long after.
            const auto later = [] { return std::int64_t{4'000'000'000} * 1'000'000'000; };
            DigestCache lying(directory + QStringLiteral("/digests"), DigestCache::kDefaultMaxEntries, later);
            TMd5Digest digest{};
            lying.Store(*ReadOnlyFile(file).Status(), digest, later());
            lying.Save();
        }
        const QByteArray native = QFile::encodeName(directory);
        ASSERT_EQ(::chown(native.constData(), c.owner, 0), 0);
        ASSERT_EQ(::chmod(native.constData(), c.mode), 0);
        struct stat before {};
        ASSERT_EQ(::stat((native + "/digests").constData(), &before), 0);

        const CliRun run = Cli({QStringLiteral("hash"), file});
        EXPECT_EQ(run.exitCode, 0);
        const QString lie = QStringLiteral("16\t00000000000000000000000000000000\t") + file;
        const QString truth = QStringLiteral("16\t%1\t%2").arg(Md5Text("the real content"), file);
        EXPECT_EQ(run.OutLines(), QStringList{c.trusted ? lie : truth});
        if (c.trusted) {
            EXPECT_EQ(run.err, QString());
        } else {
            EXPECT_TRUE(run.err.startsWith(QStringLiteral("kelvane-cli: Der Cache %1 wird in diesem Lauf nicht "
                                                          "verwendet: ")
                                               .arg(directory)))
                << run.err.toStdString();
            EXPECT_EQ(run.err.count(u'\n'), 1);
            struct stat after {};
            ASSERT_EQ(::stat((native + "/digests").constData(), &after), 0);
            EXPECT_EQ(after.st_ino, before.st_ino);  // not replaced by root's own
            EXPECT_EQ(QDir(directory).entryList(QDir::AllEntries | QDir::Hidden | QDir::NoDotAndDotDot),
                      QStringList{QStringLiteral("digests")});
        }
    }
}

// Run as root with a cache home that belongs to another user and no kelvane directory in it yet, nothing of root's
// is made there: the caches are bypassed for the run, the install still works.
TEST_F(CliSharedPlaces, RootMakesNothingInAnotherUsersCacheHome) {
    if (::geteuid() != 0) GTEST_SKIP() << "needs root to give a directory away";
    const PrivateUserDirectories home;
    const QByteArray cacheHome = QFile::encodeName(home.CacheHome());
    ASSERT_EQ(::mkdir(cacheHome.constData(), 0700), 0);
    ASSERT_EQ(::chown(cacheHome.constData(), 65534, 65534), 0);

    const CliRun run = Cli(Command(QStringLiteral("install"), kOld, InstallDir()));
    EXPECT_EQ(run.exitCode, 0) << run.err.toStdString();
    EXPECT_EQ(run.err.count(QStringLiteral("wird in diesem Lauf nicht verwendet")), 1) << run.err.toStdString();
    EXPECT_EQ(QDir(home.CacheHome()).entryList(QDir::AllEntries | QDir::Hidden | QDir::NoDotAndDotDot), QStringList());
    EXPECT_TRUE(ReadTree(InstallDir()) == Expected(Version(kOld)));
}

// With too few descriptors for 64 downloads at once, the message says so instead of blaming the server.
TEST_F(CliSharedPlaces, TooFewDescriptorsForTheDownloadsAreReportedAsSuch) {
    QStringList arguments = Command(QStringLiteral("install"), kOld, InstallDir());
    arguments << QStringLiteral("--jobs") << QStringLiteral("64") << QStringLiteral("--no-cache");
    const CliRun run = Cli(arguments, [] {
        const rlimit limit{64, 64};
        ::setrlimit(RLIMIT_NOFILE, &limit);
    });
    EXPECT_EQ(run.exitCode, 4);  // a local limit, whether a spool file or a socket meets it first
    EXPECT_TRUE(run.err.contains(FileSystem::ErrorText(EMFILE))) << run.err.toStdString();
    EXPECT_FALSE(run.err.contains(QStringLiteral("Couldn't connect"))) << run.err.toStdString();
    EXPECT_TRUE(ReadTree(InstallDir()).empty());
}

// A cache home named by bytes that are not UTF-8 is neither used nor replaced by a converted name: the caches are
// bypassed with one line, and no directory appears.
TEST_F(CliSharedPlaces, ACacheHomeWhoseNameIsNotUtf8IsBypassedAndNothingAppears) {
    const TempTree parent;
    const QByteArray cacheHome = QFile::encodeName(parent.Root()) + "/cache_\xff";
    const QString file = Install().Write(QStringLiteral("a.txt"), "abc");
    // The child may be started by a vfork, which shares this process's environment: put it back afterwards.
    const std::optional<QByteArray> before =
        qEnvironmentVariableIsSet("XDG_CACHE_HOME") ? std::optional(qgetenv("XDG_CACHE_HOME")) : std::nullopt;
    const CliRun run = Cli({QStringLiteral("hash"), file}, [cacheHome] { ::setenv("XDG_CACHE_HOME", cacheHome, 1); });
    if (before)
        qputenv("XDG_CACHE_HOME", *before);
    else
        qunsetenv("XDG_CACHE_HOME");
    EXPECT_EQ(run.exitCode, 0);
    EXPECT_EQ(run.OutLines(), QStringList{QStringLiteral("3\t900150983cd24fb0d6963f7d28e17f72\t") + file});
    EXPECT_EQ(run.err, QStringLiteral("kelvane-cli: Der Cache %1/cache_\\xff/kelvane wird in diesem Lauf nicht "
                                      "verwendet: sein Name enthält Bytes, die kein UTF-8 sind.\n")
                           .arg(parent.Root()));
    EXPECT_EQ(RawEntries(QFile::encodeName(parent.Root())), QList<QByteArray>());
}

}  // namespace
}  // namespace kelvane::test
