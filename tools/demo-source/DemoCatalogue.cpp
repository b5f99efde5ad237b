/*
 * Builds a deterministic demo update source from a seed: the constructor plans every version's
 * file lists up front, and file bytes, gzip images and digests are made only when asked for. Each
 * section has a SectionPlanner that draws paths, keys and sizes from its own random stream. All
 * planners append Blob recipes to one shared vector and draw blob seeds from one shared stream, so
 * the order of planner calls fixes the whole catalogue. Versions hold DemoFile lists that point at
 * blobs by index, so unchanged files share one blob across versions. content() regenerates bytes
 * from a blob's seed on every call, while blobData() compresses each blob once under a once_flag.
 * manifest(), listing() and writeInstallation() build the served texts and an installed copy from
 * those.
 */
#include "DemoCatalogue.h"

#include <QCryptographicHash>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QHash>
#include <algorithm>
#include <array>
#include <atomic>
#include <cstring>
#include <thread>

#include "DemoListing.h"
#include "base/Error.h"

namespace kelvane::demo {

// How one content is made: the planner fixes these values, the bytes follow from them on demand.
struct DemoCatalogue::Blob {
    // Chooses FillBinary over FillText when the bytes are generated.
    bool binary = false;
    QByteArray prefix;  // magic bytes that make the file look like what its name says ("#!", ELF, ...)
    // Total content length including the prefix; newBlob raises it to at least the prefix length.
    std::int64_t size = 0;
    // Drawn from the catalogue-wide seed stream, so content() gives the same bytes on every call.
    std::uint64_t seed = 0;
    GzipHeaderFields header;
};

// Cached per blob by blobData(): the gzip member and the digests and sizes that the manifest
// lists.
struct DemoCatalogue::BlobData {
    QByteArray image;
    DemoFileFacts facts;
};

struct DemoCatalogue::Version {
    QString name;
    std::int64_t time = 0;
    QList<DemoFile> common;
    // Each list holds the platform section's files; the executable planned first stays the first
    // entry.
    std::array<QList<DemoFile>, 5> bins;  // by position in DemoPlatforms()
    // Lets findImage answer a request path in one lookup, e.g.
    // "common_client/translations/de.qm.gz".
    QHash<QString, DemoFile> images;      // section + "/" + image path
};

namespace {

constexpr std::int64_t kEpoch = 1704103200;  // 2024-01-01 10:00 UTC: the first version's date
// Versions are fourteen days apart, so version v is dated kEpoch + v * kVersionSpacing.
constexpr std::int64_t kVersionSpacing = 14 * 86400;
// Must match the length of DemoPlatforms() and kPlatformStyles, which are indexed by the same
// position.
constexpr int kPlatformCount = 5;

// SplitMix64: small, fast and the same everywhere, so a seed means the same catalogue on every machine.
class Rng {
public:
    explicit Rng(std::uint64_t seed) : state_(seed) {}
    std::uint64_t next() {
        std::uint64_t z = (state_ += 0x9E3779B97F4A7C15ull);
        z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ull;
        z = (z ^ (z >> 27)) * 0x94D049BB133111EBull;
        return z ^ (z >> 31);
    }
    // Modulo of a 64-bit draw. A bound of zero or less yields 0 instead of dividing by zero.
    std::int64_t below(std::int64_t bound) {  // uniform enough for a demo in [0, bound)
        return bound <= 0 ? 0 : static_cast<std::int64_t>(next() % static_cast<std::uint64_t>(bound));
    }
    // True for percent of the 100 equally likely draws: chance(25) holds when below(100) is 0 to
    // 24.
    bool chance(int percent) { return below(100) < percent; }

private:
    std::uint64_t state_;
};

// Turns one seed into separate streams: stream 0 feeds blob seeds, 1 the common section, 10 + p
// the platform sections.
std::uint64_t Mix(std::uint64_t seed, std::uint64_t stream) {
    return Rng(seed ^ (stream * 0xA24BAED4963EE407ull)).next();
}

const char* const kWords[] = {
    "window",  "stream",  "buffer",   "version", "update", "client",  "archive", "record", "signal",  "module",
    "layer",   "texture", "channel",  "option",  "value",  "pattern", "request", "field",  "button",  "folder",
    "section", "element", "handler",  "target",  "source", "mirror",  "digest",  "offset", "length",  "marker",
    "the",     "a",       "of",       "and",     "to",     "with",    "for",     "is",     "when",    "every",
    "keeps",   "reads",   "writes",   "checks",  "moves",  "opens",   "closes",  "waits",  "returns", "starts",
    "quick",   "empty",   "complete", "small",   "large",  "new",     "old",     "local",  "remote",  "stable"};
// Counted from the array, so words can be added without touching the draws that index it.
constexpr int kWordCount = static_cast<int>(sizeof kWords / sizeof kWords[0]);

// Appends after whatever out already holds, such as the prefix, until out reaches size bytes. The
// last line is cut off there.
void FillText(QByteArray& out, std::int64_t size, Rng& rng) {
    int wordsInLine = 0;
    // Words per line run from 4 to 12.
    int lineLength = 4 + static_cast<int>(rng.below(9));
    while (out.size() < size) {
        // A comment marker opens about one line in twelve and is followed by ordinary words. This
        // branch does not continue the loop.
        if (wordsInLine == 0 && rng.chance(8)) {
            out.append("# ");
        } else if (wordsInLine == 0 && rng.chance(10)) {
            // A setting line such as "window_42 = 3071", ended at once, so wordsInLine stays 0.
            out.append(kWords[rng.below(kWordCount)]).append('_').append(QByteArray::number(rng.below(100)));
            out.append(" = ").append(QByteArray::number(rng.below(100000)));
            out.append('\n');
            continue;
        }
        out.append(kWords[rng.below(kWordCount)]);
        if (++wordsInLine >= lineLength) {
            out.append(rng.chance(20) ? ".\n" : "\n");
            wordsInLine = 0;
            lineLength = 4 + static_cast<int>(rng.below(9));
        } else {
            out.append(' ');
        }
    }
    // The last word usually overshoots size, so the text is cut back to exactly size bytes.
    out.truncate(size);
}

// Records with a fixed tag, a counter, small numbers and noise: compresses to roughly half, like real data files.
void FillBinary(QByteArray& out, std::int64_t size, Rng& rng) {
    // Keeps the prefix already in out and fills only the bytes after it.
    const qsizetype start = out.size();
    out.resize(size);
    char* data = out.data();
    const std::uint64_t tag = rng.next();
    std::uint64_t counter = 0;
    // Writes 64-byte records; the last one is copied only up to size.
    for (qsizetype at = start; at < size;) {
        std::uint64_t words[8];
        words[0] = tag;
        words[1] = counter++;
        // The masks leave most bits zero, so these words repeat often and compress well.
        words[2] = rng.next() & 0x0003000300030003ull;
        words[3] = rng.next() & 0x000000FF000000FFull;
        words[4] = rng.chance(30) ? 0 : rng.next();
        words[5] = rng.next();
        words[6] = rng.next();
        words[7] = rng.chance(50) ? 0 : rng.next();
        // Never more than what is left, e.g. 40 bytes when size - at is 40.
        const qsizetype chunk = std::min<qsizetype>(sizeof words, size - at);
        std::memcpy(data + at, words, static_cast<size_t>(chunk));
        at += chunk;
    }
}

// Lower-case hex digest text as it appears in manifest lines.
QString Md5Text(const QByteArray& bytes) {
    return QString::fromLatin1(QCryptographicHash::hash(bytes, QCryptographicHash::Md5).toHex());
}

// Last '/' segment, e.g. "docs/html/index_004.html" gives "index_004.html"; it becomes the gzip
// name field.
QByteArray BaseName(const QString& path) {
    return path.section(QLatin1Char('/'), -1).toLatin1();
}

// A family of generated files: where they live, what they are called and what they hold.
struct Category {
    const char* dir;
    // Exactly four, since addRandom picks one with below(4).
    std::array<const char*, 4> stems;
    const char* extension;
    bool binary;
    const char* prefix;  // may hold NUL bytes, hence prefixLength
    int prefixLength;
};

// Candidate families for random files of the common section, all planned with operating-system
// byte 3.
const Category kCommonCategories[] = {
    {"data", {"terrain", "atlas", "index", "table"}, ".dat", true, "", 0},
    {"data/maps", {"harbor", "valley", "plateau", "delta"}, ".map", true, "", 0},
    {"sounds", {"chime", "click", "ambient", "alert"}, ".ogg", true, "OggS", 4},
    {"sounds/ui", {"hover", "select", "confirm", "cancel"}, ".wav", true, "RIFF", 4},
    {"docs", {"guide", "faq", "notes", "changes"}, ".txt", false, "", 0},
    {"docs/html", {"index", "usage", "topics", "glossary"}, ".html", false, "<html>\n", 7},
    {"shaders", {"blur", "shadow", "tonemap", "water"}, ".glsl", false, "#version 330\n", 13},
    {"config", {"layout", "keys", "colors", "fonts"}, ".ini", false, "[general]\n", 10},
    {"fonts", {"sans", "mono", "serif", "symbols"}, ".ttf", true, "\0\1\0\0", 4},
    {"icons", {"arrow", "gear", "folder", "star"}, ".png", true, "\x89PNG\r\n\x1a\n", 8},
};

// Style of one platform section, at the same position as its name in DemoPlatforms().
struct PlatformStyle {
    const char* executable;  // the fixed program of the platform section
    const char* magic;
    int magicLength;
    // A platform section's random files come only from these two families.
    std::array<Category, 2> libraries;
    std::uint8_t operatingSystem;  // the OS byte its images carry: 0 FAT, 3 Unix, 7 Macintosh, 11 NTFS
    bool crlf;                     // manifests made on the platform end their lines as it does
};

// Split after \x7f because a following 'E' or 'F' would otherwise be read as more hex digits of
// the same escape.
#define KELVANE_ELF64 \
    "\x7f"            \
    "ELF\x02\x01\x01\x00"
#define KELVANE_ELF32 \
    "\x7f"            \
    "ELF\x01\x01\x01\x00"
// Its explicit \x00 counts toward the length 4 given beside it in the table.
#define KELVANE_MZ "MZ\x90\x00"
#define KELVANE_MACHO "\xcf\xfa\xed\xfe"

// Both Windows entries share one layout and differ only in the operating-system byte; both Linux
// entries differ only in the ELF class byte.
const PlatformStyle kPlatformStyles[kPlatformCount] = {
    {"bin/client",
     KELVANE_ELF64,
     8,
     {{{"lib", {"libcore", "librender", "libaudio", "libnet"}, ".so", true, KELVANE_ELF64, 8},
       {"plugins", {"libfilter", "libcodec", "libinput", "libexport"}, ".so", true, KELVANE_ELF64, 8}}},
     3,
     false},
    {"bin/client",
     KELVANE_ELF32,
     8,
     {{{"lib", {"libcore", "librender", "libaudio", "libnet"}, ".so", true, KELVANE_ELF32, 8},
       {"plugins", {"libfilter", "libcodec", "libinput", "libexport"}, ".so", true, KELVANE_ELF32, 8}}},
     3,
     false},
    {"bin/client",
     KELVANE_MACHO,
     4,
     {{{"lib", {"libcore", "librender", "libaudio", "libnet"}, ".dylib", true, KELVANE_MACHO, 4},
       {"plugins", {"filter", "codec", "input", "export"}, ".bundle", true, KELVANE_MACHO, 4}}},
     7,
     false},
    {"bin/client.exe",
     KELVANE_MZ,
     4,
     {{{"bin", {"core", "render", "audio", "net"}, ".dll", true, KELVANE_MZ, 4},
       {"plugins", {"filter", "codec", "input", "export"}, ".dll", true, KELVANE_MZ, 4}}},
     0,
     true},
    {"bin/client.exe",
     KELVANE_MZ,
     4,
     {{{"bin", {"core", "render", "audio", "net"}, ".dll", true, KELVANE_MZ, 4},
       {"plugins", {"filter", "codec", "input", "export"}, ".dll", true, KELVANE_MZ, 4}}},
     11,
     true},
};

// One line of a section while the versions are planned.
struct Entry {
    // Path below the installation directory, always with '/'.
    QString installedPath;
    // Manifest key; it may use '\' or a different folder, and the image path is derived from it in
    // ToFiles.
    QString key;
    // Index into the shared blobs_ vector. A change points the entry at a new blob and leaves the
    // old one for earlier versions.
    int blob = -1;
    // Cleared for pinned files so every version keeps them.
    bool removable = true;
    bool changeable = true;
};

// Which header fields an image gets; most look like the output of the gzip tool, a few carry more.
GzipHeaderFields RandomHeader(Rng& rng, const QString& installedPath, int versionIndex, bool binary,
                              std::uint8_t operatingSystem) {
    // Starts empty, so fields that no branch sets are left out of the image.
    GzipHeaderFields header;
    header.operatingSystem = operatingSystem;
    // The text flag is set only on text files, for about a quarter of them.
    header.text = !binary && rng.chance(25);
    const int style = static_cast<int>(rng.below(100));
    // Draws 0 to 64 (65 %) mimic the gzip tool: name plus a time up to a day before the version
    // date; 65 to 79 have no name or time and OS 255; 80 to 99 carry the exact date and maybe more
    // fields.
    if (style < 65) {
        header.name = BaseName(installedPath);
        header.modificationTime =
            static_cast<std::uint32_t>(kEpoch + versionIndex * kVersionSpacing - rng.below(86400));
    } else if (style < 80) {
        header.operatingSystem = 255;
    } else {
        header.name = BaseName(installedPath);
        header.modificationTime = static_cast<std::uint32_t>(kEpoch + versionIndex * kVersionSpacing);
        if (rng.chance(50))
            header.extra = QByteArray("KV\x04\x00", 4) + QByteArray::number(versionIndex).rightJustified(4, '0');
        if (rng.chance(50)) header.comment = QByteArray("Bild f\xfcr die Demo");  // Latin-1, as the format says
        header.headerCrc = rng.chance(50);
    }
    return header;
}

std::int64_t RandomSize(Rng& rng, std::int64_t average) {
    // The range is [low, 2*average - low], centred on average: 1000 gives 250 to 1750, 1 gives 0
    // to 2.
    const std::int64_t low = average / 4;
    return low + rng.below(2 * average - 2 * low + 1);
}

// Partial Fisher–Yates shuffle of the first count slots. The result is sorted because evolve
// binary-searches it and erases from the back.
std::vector<int> PickDistinct(Rng& rng, std::vector<int> candidates, int count) {
    // Asking for more than there are candidates yields all of them.
    count = std::min<int>(count, static_cast<int>(candidates.size()));
    for (int i = 0; i < count; ++i) {
        const auto j = i + rng.below(static_cast<std::int64_t>(candidates.size()) - i);
        std::swap(candidates[static_cast<size_t>(i)], candidates[static_cast<size_t>(j)]);
    }
    candidates.resize(static_cast<size_t>(count));
    std::sort(candidates.begin(), candidates.end());
    return candidates;
}

QList<DemoFile> ToFiles(const std::vector<Entry>& entries, const QString& section) {
    QList<DemoFile> files;
    files.reserve(std::ssize(entries));
    for (const auto& entry : entries) {
        QString imagePath = entry.key;
        // The image is served under '/' even when the key uses '\': "translations\\de.qm.gz"
        // becomes "translations/de.qm.gz".
        imagePath.replace(QLatin1Char('\\'), QLatin1Char('/'));
        files.append(DemoFile{section, entry.key, imagePath, entry.installedPath, entry.blob});
    }
    return files;
}

// -1 for an unknown platform name, which callers must check before indexing.
int PlatformIndex(const QString& platform) {
    return static_cast<int>(DemoPlatforms().indexOf(platform));
}

// Only scripts and ELF files count; Mach-O and MZ content gets no execute bits in
// writeInstallation.
bool LooksExecutable(const QByteArray& content) {
    return content.startsWith("#!") || content.startsWith(QByteArray("\x7f"
                                                                     "ELF",
                                                                     4));
}

}  // namespace

// Plans one section version by version: which files appear, disappear or change between two versions.
class DemoCatalogue::SectionPlanner {
public:
    // blobs and seeds are shared with every other planner, while rng is this section's own stream,
    // copied in.
    SectionPlanner(std::vector<Blob>& blobs, Rng& seeds, Rng rng, std::vector<const Category*> categories,
                   std::int64_t averageSize, std::uint8_t operatingSystem)
        : blobs_(blobs),
          seeds_(seeds),
          rng_(rng),
          categories_(std::move(categories)),
          averageSize_(averageSize),
          operatingSystem_(operatingSystem) {}

    std::vector<Entry>& entries() { return entries_; }
    Rng& rng() { return rng_; }

    // The new blob's index is its position in the shared vector, valid for the whole catalogue.
    int newBlob(bool binary, QByteArray prefix, std::int64_t size, GzipHeaderFields header) {
        size = std::max<std::int64_t>(size, prefix.size());
        blobs_.push_back(Blob{binary, std::move(prefix), size, seeds_.next(), std::move(header)});
        return static_cast<int>(blobs_.size()) - 1;
    }

    int makeBlob(bool binary, const QByteArray& prefix, std::int64_t size, const QString& installedPath,
                 int versionIndex) {
        return newBlob(binary, prefix, size, RandomHeader(rng_, installedPath, versionIndex, binary, operatingSystem_));
    }

    // Picks a category and a stem from the section's stream and appends one new removable,
    // changeable entry.
    void addRandom(int versionIndex) {
        const Category& category = *categories_[static_cast<size_t>(rng_.below(std::ssize(categories_)))];
        const QString stem = QLatin1String(category.stems[static_cast<size_t>(rng_.below(4))]);
        // counter_ keeps random paths unique within the section, e.g. "sounds/chime_007.ogg".
        // Pinned paths have no such number.
        const QString path = QLatin1String(category.dir) + QLatin1Char('/') + stem + QLatin1Char('_') +
                             QString::number(++counter_).rightJustified(3, QLatin1Char('0')) +
                             QLatin1String(category.extension);
        // Most keys are the installed path plus ".gz"; some use "\" or keep the image in another folder.
        QString key = path + QStringLiteral(".gz");
        // 0 to 14 (15 %) switch the key to '\', 15 to 21 (7 %) move the image under "packed/", the
        // rest keep the plain key.
        const int keyStyle = static_cast<int>(rng_.below(100));
        if (keyStyle < 15) {
            key.replace(QLatin1Char('/'), QLatin1Char('\\'));
        } else if (keyStyle < 22) {
            key.prepend(QStringLiteral("packed/"));
        }
        const QByteArray prefix(category.prefix, category.prefixLength);
        Entry entry{path, key, makeBlob(category.binary, prefix, RandomSize(rng_, averageSize_), path, versionIndex)};
        entries_.push_back(entry);
    }

    // A changed file keeps its kind; a third of the changes keep the size too, so only the digest tells.
    void change(Entry& entry, int versionIndex) {
        // Copied, not referenced: makeBlob pushes onto blobs_, which may reallocate and leave a
        // reference dangling.
        const Blob old = blobs_[static_cast<size_t>(entry.blob)];
        // About a third keep the old size exactly, the rest draw a new size around the average.
        const std::int64_t size = rng_.chance(33) ? old.size : RandomSize(rng_, averageSize_);
        entry.blob = makeBlob(old.binary, old.prefix, size, entry.installedPath, versionIndex);
    }

    // Moves to the next version: removes, then changes, then adds, so that the count stays the same.
    void evolve(int versionIndex, int removeCount, int changeCount, int alreadyAdded,
                const std::vector<int>& alreadyChanged) {
        std::vector<int> removable;
        std::vector<int> changeable;
        // Entries appended earlier in this version sit at the end and are excluded, so they are
        // neither removed nor changed again.
        const int known = static_cast<int>(entries_.size()) - alreadyAdded;
        for (int i = 0; i < known; ++i) {
            const auto& entry = entries_[static_cast<size_t>(i)];
            if (entry.removable) removable.push_back(i);
        }
        // Sorted indices of the entries to drop, at most removeCount of the removable ones.
        const std::vector<int> removed = PickDistinct(rng_, removable, removeCount);
        for (int i = 0; i < known; ++i) {
            const auto& entry = entries_[static_cast<size_t>(i)];
            const bool isRemoved = std::binary_search(removed.begin(), removed.end(), i);
            // Entries changed explicitly this version count toward changeCount and are not picked
            // twice.
            const bool isChanged = std::find(alreadyChanged.begin(), alreadyChanged.end(), i) != alreadyChanged.end();
            if (entry.changeable && !isRemoved && !isChanged) changeable.push_back(i);
        }
        for (int i : PickDistinct(rng_, changeable, changeCount - static_cast<int>(alreadyChanged.size()))) {
            change(entries_[static_cast<size_t>(i)], versionIndex);
        }
        // Erased from the highest index down so the smaller indices still point at the right
        // entries.
        for (auto it = removed.rbegin(); it != removed.rend(); ++it) entries_.erase(entries_.begin() + *it);
        // Adds only what the explicit additions did not already replace. With 3 removed and 2
        // already added, one random file follows.
        for (int i = alreadyAdded; i < static_cast<int>(removed.size()); ++i) addRandom(versionIndex);
    }

private:
    std::vector<Blob>& blobs_;
    // Shared with the other planners, so a blob's seed depends on how many blobs all sections
    // created before it.
    Rng& seeds_;
    Rng rng_;
    std::vector<const Category*> categories_;
    std::int64_t averageSize_;
    std::uint8_t operatingSystem_;
    std::vector<Entry> entries_;
    // Only grows, so a removed file's number is never reused in this section.
    int counter_ = 0;
};

// The mirror layout serves the same tree under a longer prefix.
QString DemoBasePath(DemoBase base) {
    return base == DemoBase::Mirror ? QStringLiteral("/pub/hosted/client/updater-images/client/")
                                    : QStringLiteral("/updater-images/client/");
}

// Order matters: a platform's position here selects its style in kPlatformStyles and its slot in
// Version::bins.
const QStringList& DemoPlatforms() {
    static const QStringList platforms{QStringLiteral("linux_amd64"), QStringLiteral("linux_x86"),
                                       QStringLiteral("macosx"), QStringLiteral("win32"), QStringLiteral("win64")};
    return platforms;
}

DemoCatalogue::DemoCatalogue(DemoOptions options) : options_(options) {
    // Rejects impossible options before any planning, with messages for the user.
    if (options_.files < kMinimumFiles) {
        throw Error(QStringLiteral("Eine Version braucht mindestens %1 Dateien.").arg(kMinimumFiles));
    }
    if (options_.versions < 1 || options_.versions > kMaximumVersions) {
        throw Error(QStringLiteral("Die Zahl der Versionen muss zwischen 1 und %1 liegen.").arg(kMaximumVersions));
    }
    if (options_.averageSize < 1) throw Error(QStringLiteral("Die Dateigröße muss mindestens 1 Byte sein."));

    // Seed stream 0 gives each blob its content seed, in creation order.
    Rng seeds(Mix(options_.seed, 0));

    // A quarter of the files, at least 4, go to each platform section; 40 files give 10 platform
    // and 30 common files.
    const int binCount = std::max(4, options_.files / 4);
    const int commonCount = options_.files - binCount;
    const std::int64_t average = options_.averageSize;

    std::vector<const Category*> commonCategories;
    for (const auto& category : kCommonCategories) commonCategories.push_back(&category);
    // Operating-system byte 3 for all images of the common section.
    SectionPlanner common(blobs_, seeds, Rng(Mix(options_.seed, 1)), commonCategories, average, 3);

    // Files every catalogue has, whatever the seed: they give the clients the cases worth seeing
    // (a script, empty files, "\" in keys, an image kept in another folder, each gzip header field).
    auto pinned = [&](const QString& path, const QString& key, bool binary, const QByteArray& prefix, std::int64_t size,
                      GzipHeaderFields header, bool changeable) {
        // Pinned images always say Unix, whatever header the caller passes.
        header.operatingSystem = 3;
        const int blob = common.newBlob(binary, prefix, size, std::move(header));
        // Pinned entries are never removable; changeable says whether evolve may pick them.
        common.entries().push_back(Entry{path, key, blob, false, changeable});
    };
    auto named = [](const char* name) {
        GzipHeaderFields header;
        header.name = QByteArray(name);
        // An hour before the first version's date.
        header.modificationTime = static_cast<std::uint32_t>(kEpoch - 3600);
        return header;
    };
    // Scripts stay between 200 and 4000 bytes: an average of 1000 gives 200, of 100000 gives 4000.
    const std::int64_t scriptSize = std::clamp<std::int64_t>(average / 16, 200, 4000);
    {
        Rng& rng = common.rng();
        // Must stay the first common entry: version 2 changes entries().front(). Entries are never
        // reordered and this one is never removed.
        pinned(QStringLiteral("bin/start.sh"), QStringLiteral("bin/start.sh.gz"), false, "#!/bin/sh\n", scriptSize,
               named("start.sh"), true);
        GzipHeaderFields notes = named("release notes.txt");
        notes.text = true;
        notes.comment = QByteArray("Versionshinweise f\xfcr Einsteiger");
        // A path with a space, checking that keys and installed paths are not split on blanks.
        pinned(QStringLiteral("docs/release notes.txt"), QStringLiteral("docs/release notes.txt.gz"), false, {},
               RandomSize(rng, average), notes, true);
        // Zero size for both empty files: newBlob keeps the size at 0 because their prefixes are
        // empty.
        pinned(QStringLiteral("data/empty.dat"), QStringLiteral("data/empty.dat.gz"), true, {}, 0, named("empty.dat"),
               false);
        // A '\' key with no header fields at all.
        pinned(QStringLiteral("docs/blank.txt"), QStringLiteral("docs\\blank.txt.gz"), false, {}, 0, {}, false);
        GzipHeaderFields everything = named("de.qm");
        // The extra subfield's length bytes say 6, matching "demo01".
        everything.extra = QByteArray(
            "KV\x06\x00"
            "demo01",
            10);
        everything.comment = QByteArray(
            "Deutsche \xdc"
            "bersetzung");
        everything.headerCrc = true;
        pinned(QStringLiteral("translations/de.qm"), QStringLiteral("translations\\de.qm.gz"), true, {},
               RandomSize(rng, average / 2), everything, true);
        pinned(QStringLiteral("translations/en.qm"), QStringLiteral("translations\\en.qm.gz"), true, {},
               RandomSize(rng, average / 2), {}, true);
        GzipHeaderFields crcOnly;
        crcOnly.headerCrc = true;
        pinned(QStringLiteral("translations/fr.qm"), QStringLiteral("translations\\fr.qm.gz"), true, {},
               RandomSize(rng, average / 2), crcOnly, true);
        GzipHeaderFields extraAndCrc;
        // Subfield "AB" with two data bytes, plus a header CRC.
        extraAndCrc.extra = QByteArray("AB\x02\x00xy", 6);
        extraAndCrc.headerCrc = true;
        pinned(QStringLiteral("config/defaults.ini"), QStringLiteral("packed/config/defaults.ini.gz"), false,
               "[defaults]\n", RandomSize(rng, average / 4), extraAndCrc, true);
    }
    while (std::ssize(common.entries()) < commonCount) common.addRandom(0);

    // One planner per platform, in DemoPlatforms() order, so bins[p] matches kPlatformStyles[p].
    std::vector<std::unique_ptr<SectionPlanner>> bins;
    for (int p = 0; p < kPlatformCount; ++p) {
        const PlatformStyle& style = kPlatformStyles[p];
        std::vector<const Category*> categories{&style.libraries[0], &style.libraries[1]};
        auto planner =
            std::make_unique<SectionPlanner>(blobs_, seeds, Rng(Mix(options_.seed, 10 + static_cast<std::uint64_t>(p))),
                                             categories, average, style.operatingSystem);
        const QString executable = QLatin1String(style.executable);
        // Executables draw around twice the average size, stamped as version 0.
        const int blob = planner->makeBlob(true, QByteArray(style.magic, style.magicLength),
                                           RandomSize(planner->rng(), average * 2), executable, 0);
        // Non-removable, so every version has the program, but changeable.
        planner->entries().push_back(Entry{executable, executable + QStringLiteral(".gz"), blob, false, true});
        while (std::ssize(planner->entries()) < binCount) planner->addRandom(0);
        bins.push_back(std::move(planner));
    }

    // With 30 common files: 2 removed and 5 changed per version.
    const int removeCommon = std::max(2, commonCount / 12);
    const int changeCommon = std::max(2, commonCount / 6);
    for (int v = 0; v < options_.versions; ++v) {
        // Version 0 is the initial plan; each later one evolves from the state left by the
        // previous version.
        if (v > 0) {
            int added = 0;
            std::vector<int> changed;
            // Two fixed additions. They are passed as alreadyAdded, so evolve removes at least two
            // files to keep the count.
            if (v == 1) {
                // A script that is new in this version: clients must make it executable themselves.
                const int blob = common.makeBlob(false, "#!/bin/sh\n", scriptSize, QStringLiteral("bin/helper.sh"), v);
                common.entries().push_back(
                    Entry{QStringLiteral("bin/helper.sh"), QStringLiteral("bin\\helper.sh.gz"), blob, false, true});
                const int translation = common.makeBlob(true, {}, RandomSize(common.rng(), average / 2),
                                                        QStringLiteral("translations/it.qm"), v);
                common.entries().push_back(Entry{QStringLiteral("translations/it.qm"),
                                                 QStringLiteral("translations\\it.qm.gz"), translation, false, true});
                added = 2;
            }
            if (v == 2) {
                // The start script changes: an installed copy keeps its permissions when replaced.
                common.change(common.entries().front(), v);
                // Index 0 is the start script, excluded from evolve's random changes.
                changed.push_back(0);
            }
            common.evolve(v, std::max(removeCommon, added), changeCommon, added, changed);
            // Each platform section loses and gains one file per version and changes a quarter of
            // its files, at least one.
            for (auto& planner : bins) planner->evolve(v, 1, std::max(1, binCount / 4), 0, {});
        }
        Version version;
        version.name = QString::number(kFirstVersion + v);
        version.time = kEpoch + v * kVersionSpacing;
        // Copies the entries as they stand now; later evolve calls do not alter this version's
        // lists.
        version.common = ToFiles(common.entries(), QStringLiteral("common_client"));
        for (int p = 0; p < kPlatformCount; ++p) {
            version.bins[static_cast<size_t>(p)] =
                ToFiles(bins[static_cast<size_t>(p)]->entries(), QStringLiteral("bin_") + DemoPlatforms()[p]);
        }
        auto index = [&version](const QList<DemoFile>& list) {
            for (const auto& file : list) version.images.insert(file.section + QLatin1Char('/') + file.imagePath, file);
        };
        index(version.common);
        for (const auto& list : version.bins) index(list);
        versions_.push_back(std::move(version));
    }

    // Allocated only after planning, when the number of blobs is final: one flag and one cache
    // slot per blob.
    blobOnce_ = std::make_unique<std::once_flag[]>(blobs_.size());
    blobData_.resize(blobs_.size());
}

DemoCatalogue::~DemoCatalogue() = default;

QStringList DemoCatalogue::versions() const {
    QStringList names;
    for (const auto& version : versions_) names.append(version.name);
    return names;
}

bool DemoCatalogue::hasVersion(const QString& name) const {
    return std::any_of(versions_.begin(), versions_.end(), [&](const Version& v) { return v.name == name; });
}

// Throws for an unknown name; findImage instead answers with nullopt.
const DemoCatalogue::Version& DemoCatalogue::version(const QString& name) const {
    for (const auto& version : versions_) {
        if (version.name == name) return version;
    }
    throw Error(QStringLiteral("Die Version %1 gibt es in der Demo-Quelle nicht.").arg(name));
}

QList<DemoFile> DemoCatalogue::files(const QString& versionName, const QString& platform) const {
    const Version& v = version(versionName);
    const int p = PlatformIndex(platform);
    if (p < 0) throw Error(QStringLiteral("Die Plattform %1 gibt es in der Demo-Quelle nicht.").arg(platform));
    // Common files first, then the platform's; manifest relies on this order to write each section
    // header once.
    return v.common + v.bins[static_cast<size_t>(p)];
}

std::optional<DemoFile> DemoCatalogue::findImage(const QString& versionName, const QString& section,
                                                 const QString& imagePath) const {
    for (const auto& v : versions_) {
        if (v.name != versionName) continue;
        const auto it = v.images.constFind(section + QLatin1Char('/') + imagePath);
        // Returns empty both for a path missing from a known version and, below, for an unknown
        // version.
        if (it == v.images.constEnd()) return std::nullopt;
        return *it;
    }
    return std::nullopt;
}

// Rebuilt from the blob's seed on each call and never cached: same blob, same bytes.
QByteArray DemoCatalogue::content(const DemoFile& file) const {
    const Blob& blob = blobs_.at(static_cast<size_t>(file.blob));
    QByteArray out;
    out.reserve(static_cast<qsizetype>(blob.size));
    // Starts the content with the magic prefix; FillText or FillBinary continue after it up to
    // size.
    out.append(blob.prefix.left(static_cast<qsizetype>(blob.size)));
    Rng rng(blob.seed);
    if (blob.binary) {
        FillBinary(out, blob.size, rng);
    } else {
        FillText(out, blob.size, rng);
    }
    return out;
}

const DemoCatalogue::BlobData& DemoCatalogue::blobData(int blob) const {
    const auto index = static_cast<size_t>(blob);
    // Runs the lambda at most once per blob; concurrent callers wait for it. If it throws, the
    // flag stays unset and the next call tries again.
    std::call_once(blobOnce_[index], [&] {
        // content() reads only the blob index, so a DemoFile with just that field set is enough.
        DemoFile file;
        file.blob = blob;
        const QByteArray bytes = content(file);
        auto data = std::make_unique<BlobData>();
        // Fastest deflate: a third of the time of the default level for nearly the same size, which matters for
        // the large catalogues of the benchmarks; XFL says so, as gzip writes it.
        GzipHeaderFields header = blobs_[index].header;
        header.extraFlags = 4;
        data->image = MakeGzipMember(bytes, header, 1);
        // Image digest and size describe the compressed member, content digest and size the bytes
        // it unpacks to.
        data->facts = DemoFileFacts{Md5Text(data->image), data->image.size(), Md5Text(bytes), bytes.size()};
        blobData_[index] = std::move(data);
    });
    return *blobData_[index];
}

QByteArray DemoCatalogue::image(const DemoFile& file) const {
    return blobData(file.blob).image;
}

DemoFileFacts DemoCatalogue::facts(const DemoFile& file) const {
    return blobData(file.blob).facts;
}

void DemoCatalogue::ensureBlobs(const std::vector<int>& blobs) const {
    // hardware_concurrency() may report 0; the clamp turns that into one worker and caps the count
    // at 8.
    const unsigned workers = std::clamp(std::thread::hardware_concurrency(), 1u, 8u);
    // Fewer than 8 blobs are not worth starting threads for.
    if (blobs.size() < 8 || workers == 1) {
        for (int blob : blobs) blobData(blob);
        return;
    }
    std::atomic<size_t> next{0};
    std::atomic<bool> failed{false};
    auto work = [&] {
        try {
            // Each worker claims the next index atomically, so no blob is given to two threads.
            // The loop ends when all are claimed or a worker has failed.
            for (size_t i = next++; i < blobs.size() && !failed; i = next++) blobData(blobs[i]);
        } catch (...) {
            failed = true;  // the caller computes again below and sees the error itself
        }
    };
    std::vector<std::jthread> threads;
    // workers - 1 extra threads; the calling thread works too.
    for (unsigned i = 1; i < workers; ++i) threads.emplace_back(work);
    work();
    // Destroying the jthreads joins them, so every worker is done before the pass below.
    threads.clear();
    // Finished blobs return at once. A blob whose computation threw is tried again here, and its
    // exception reaches the caller.
    for (int blob : blobs) blobData(blob);
}

// Lets a server compress a whole version/platform in parallel before serving its manifest or
// images.
void DemoCatalogue::prepare(const QString& versionName, const QString& platform) const {
    std::vector<int> blobs;
    for (const auto& file : files(versionName, platform)) blobs.push_back(file.blob);
    ensureBlobs(blobs);
}

QByteArray DemoCatalogue::manifest(const QString& versionName, const QString& platform) const {
    // files() throws first for an unknown version or platform, so PlatformIndex below cannot be
    // -1.
    const QList<DemoFile> all = files(versionName, platform);
    // Computes every blob of the list in parallel, so the facts() calls in the loop only read the
    // cache.
    prepare(versionName, platform);
    const bool crlf = kPlatformStyles[PlatformIndex(platform)].crlf;
    // Windows platforms get CRLF line ends, the others LF.
    const QByteArray newline = crlf ? "\r\n" : "\n";
    QByteArray text;
    text += "[update]" + newline;
    text += "version=" + versionName.toLatin1() + newline;
    text += "platform=" + platform.toLatin1() + newline;
    QString section;
    for (const auto& file : all) {
        // Starts a new "[section]" block, preceded by a blank line, whenever the section name
        // changes in the ordered list.
        if (file.section != section) {
            section = file.section;
            text += newline + "[" + section.toLatin1() + "]" + newline;
        }
        const DemoFileFacts f = facts(file);
        // Each line is key=imageMd5::imageSize::contentMd5::contentSize::installedPath, e.g.
        // "data/empty.dat.gz=<md5>::<size>::<md5>::0::data/empty.dat".
        text += file.key.toUtf8() + "=" + f.imageMd5.toLatin1() + "::" + QByteArray::number(f.imageSize) +
                "::" + f.contentMd5.toLatin1() + "::" + QByteArray::number(f.contentSize) +
                "::" + file.installedPath.toUtf8() + newline;
    }
    // A platform section without files still appears, as real manifests list both sections.
    const QString platformSection = QStringLiteral("bin_") + platform;
    // Adds the header only when the last written section was not the platform's, as happens when
    // its list is empty.
    if (section != platformSection) text += newline + "[" + platformSection.toLatin1() + "]" + newline;
    return text;
}

QByteArray DemoCatalogue::listing(DemoBase base) const {
    QList<DemoListingEntry> entries;
    // One directory entry per version, dated by the version, with size -1 and no description.
    for (const auto& v : versions_) entries.append(DemoListingEntry{v.name + QLatin1Char('/'), v.time, -1, {}});
    // back() is valid because the constructor requires at least one version.
    const std::int64_t newest = versions_.back().time;
    // Sizes come from rootFile, so the listing stays consistent with the files served.
    entries.append(DemoListingEntry{QStringLiteral("README.txt"), kEpoch - 86400, rootFile("README.txt")->size(),
                                    QStringLiteral("Übersicht für Einsteiger")});
    entries.append(DemoListingEntry{QStringLiteral("latest.txt"), newest, rootFile("latest.txt")->size(),
                                    QStringLiteral("Neueste Version")});
    return MakeDemoListing(base, entries);
}

QByteArray DemoCatalogue::listingContentType(DemoBase base) {
    // Each base sends its own header value.
    return base == DemoBase::Mirror ? QByteArray("text/html;charset=UTF-8") : QByteArray("text/html");
}

std::optional<QByteArray> DemoCatalogue::rootFile(const QString& name) const {
    // The newest version's name plus a newline, e.g. "12\n" for a newest version named 12.
    if (name == QLatin1String("latest.txt")) return versions_.back().name.toLatin1() + "\n";
    if (name == QLatin1String("README.txt")) {
        return QByteArray(
            "Demo update source\n"
            "\n"
            "Each numbered directory holds one client version: client_<platform>.ini lists\n"
            "its files, and <section>/<image path> holds each file as one gzip member.\n");
    }
    // Any other name is not a root file.
    return std::nullopt;
}

// Writes the unpacked content of each file of the version and platform under directory and returns
// how many were written.
int DemoCatalogue::writeInstallation(const QString& directory, const QString& versionName,
                                     const QString& platform) const {
    if (directory.isEmpty()) throw Error(QStringLiteral("Es ist kein Zielverzeichnis angegeben."));
    const QList<DemoFile> all = files(versionName, platform);
    const QDir root(directory);
    for (const auto& file : all) {
        // installedPath always uses '/', so filePath joins it on every platform.
        const QString path = root.filePath(file.installedPath);
        const QString parent = QFileInfo(path).absolutePath();
        // mkpath also succeeds when the directory exists already.
        if (!QDir().mkpath(parent)) {
            throw Error(
                QStringLiteral("Das Verzeichnis %1 kann nicht angelegt werden.").arg(QDir::toNativeSeparators(parent)));
        }
        const QByteArray bytes = content(file);
        QFile out(path);
        // Truncate replaces an existing file. A failed open, a short write or a failed flush all
        // end in the same error.
        if (!out.open(QIODevice::WriteOnly | QIODevice::Truncate) || out.write(bytes) != bytes.size() || !out.flush()) {
            // Throws at the first failing file; files written before it stay on disk.
            throw Error(QStringLiteral("Die Datei %1 kann nicht geschrieben werden. %2")
                            .arg(QDir::toNativeSeparators(path), out.errorString()));
        }
        out.close();
        // rw-r--r-- for data files.
        QFileDevice::Permissions permissions =
            QFileDevice::ReadOwner | QFileDevice::WriteOwner | QFileDevice::ReadGroup | QFileDevice::ReadOther;
        // Scripts and ELF files also get execute bits for owner, group and others.
        if (LooksExecutable(bytes)) {
            permissions |= QFileDevice::ExeOwner | QFileDevice::ExeGroup | QFileDevice::ExeOther;
        }
        if (!out.setPermissions(permissions)) {
            throw Error(QStringLiteral("Die Rechte der Datei %1 können nicht gesetzt werden.")
                            .arg(QDir::toNativeSeparators(path)));
        }
    }
    // Counts every file of the list, since any failure has already thrown.
    return static_cast<int>(all.size());
}

}  // namespace kelvane::demo
