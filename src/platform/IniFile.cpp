#include "platform/IniFile.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <QFile>
#include <QFileInfo>
#include <QHash>
#include <QStringDecoder>
#include <cerrno>
#include <cstdint>
#include <cstring>
#include <utility>
#include <vector>

#include "base/Error.h"
#include "base/IntegerText.h"
#include "base/LineBreaks.h"
#include "platform/FileSystem.h"

namespace kelvane {
namespace detail {

// What makes two looks at the file the same file with the same content, as far as the disk tells.
struct FileIdentity {
    bool exists = false;
    dev_t device = 0;
    ino_t inode = 0;
    off_t size = 0;
    timespec modified{};
    timespec changed{};

    static FileIdentity Of(const struct stat& info) {
        return {true, info.st_dev, info.st_ino, info.st_size, info.st_mtim, info.st_ctim};
    }
    bool operator==(const FileIdentity& other) const {
        if (exists != other.exists) return false;
        if (!exists) return true;
        return device == other.device && inode == other.inode && size == other.size &&
               modified.tv_sec == other.modified.tv_sec && modified.tv_nsec == other.modified.tv_nsec &&
               changed.tv_sec == other.changed.tv_sec && changed.tv_nsec == other.changed.tv_nsec;
    }
};

// One line of the file's bytes: where it starts, its length without the ending, and the length of its ending
// ("\r\n", "\n", "\r", or none for a last line without one).
struct IniLine {
    qsizetype begin = 0;
    qsizetype length = 0;
    qsizetype endingLength = 0;
};

// A section or key name as the index compares it: ASCII letters without regard to case, whatever the locale says
// about other letters. A view of the name as first written, held by its section or entry, so that the index needs
// no folded copy of every name.
struct FoldedName {
    QStringView name;

    static char16_t Fold(QChar c) noexcept {
        const char16_t u = c.unicode();
        return u >= u'A' && u <= u'Z' ? static_cast<char16_t>(u + (u'a' - u'A')) : u;
    }
    bool operator==(const FoldedName& other) const noexcept {
        if (name.size() != other.name.size()) return false;
        for (qsizetype i = 0; i < name.size(); ++i)
            if (Fold(name[i]) != Fold(other.name[i])) return false;
        return true;
    }
};

// Consistent with the comparison: c | 0x20 turns 'A'..'Z' into 'a'..'z' and keeps 'a'..'z', so names that compare
// equal hash alike. Eight characters (two words) at a time, mixed by one 64 x 64 to 128 bit product; a manifest's
// keys are paths of some forty characters.
size_t qHash(const FoldedName& folded, size_t seed = 0) noexcept {
    constexpr std::uint64_t kFold = 0x0020002000200020u;
    constexpr std::uint64_t kFirst = 0x9e3779b97f4a7c15u;
    constexpr std::uint64_t kSecond = 0xbf58476d1ce4e5b9u;
    const auto mix = [](std::uint64_t a, std::uint64_t b) {
        const unsigned __int128 product = static_cast<unsigned __int128>(a) * b;
        return static_cast<std::uint64_t>(product) ^ static_cast<std::uint64_t>(product >> 64);
    };
    const char16_t* at = folded.name.utf16();
    qsizetype left = folded.name.size();
    std::uint64_t hash = mix(seed ^ kFirst, static_cast<std::uint64_t>(left) ^ kSecond);
    for (; left >= 8; left -= 8, at += 8) {
        std::uint64_t words[2];
        std::memcpy(words, at, sizeof words);
        hash = mix((words[0] | kFold) ^ hash ^ kFirst, (words[1] | kFold) ^ kSecond);
    }
    // The last zero to seven characters, each in the bits of its place.
    std::uint64_t tail[2] = {};
    for (qsizetype i = 0; i < left; ++i) tail[i / 4] |= static_cast<std::uint64_t>(at[i] | 0x20u) << (16 * (i % 4));
    return static_cast<size_t>(mix(tail[0] ^ hash ^ kSecond, tail[1] ^ kFirst));
}

// Key and value are views into the snapshot's text.
struct IniEntry {
    QStringView key;
    QStringView value;  // trimmed, unquoted and cut
    int line = 0;
};

struct IniSection {
    QString name;
    int headerLine = 0;
    int lastEntryLine = 0;  // the header line while the section has no entry line
    std::vector<IniEntry> entries;
    QHash<FoldedName, int> entryIndex;  // key -> position in entries
};

struct IniSnapshot {
    FileIdentity identity;
    int readError = 0;        // why an existing file could not be read; its content counts as empty
    QByteArray bytes;         // the file as read, a byte-order mark included
    qsizetype textBegin = 0;  // after the byte-order mark
    QString text;             // the lines decoded, which names and values view; never changed after the parse
    std::vector<IniSection> sections;
    QHash<FoldedName, int> sectionIndex;  // name -> position in sections

    IniSnapshot() = default;
    IniSnapshot(const IniSnapshot&) = delete;  // entries and indexes view text and the sections' names
    IniSnapshot& operator=(const IniSnapshot&) = delete;

    QByteArrayView Text(const IniLine& line) const { return QByteArrayView(bytes).sliced(line.begin, line.length); }
};

}  // namespace detail

namespace {

using detail::FileIdentity;
using detail::FoldedName;
using detail::IniLine;
using detail::IniSection;
using detail::IniSnapshot;

const QByteArray kByteOrderMark("\xEF\xBB\xBF");

bool IsBlank(QChar c) {
    return c == u' ' || c == u'\t';
}

QStringView Trimmed(QStringView text) {
    qsizetype begin = 0;
    qsizetype end = text.size();
    while (begin < end && IsBlank(text[begin])) ++begin;
    while (end > begin && IsBlank(text[end - 1])) --end;
    return text.sliced(begin, end - begin);
}

bool IsQuote(QChar c) {
    return c == u'"' || c == u'\'';
}

bool IsWrappedInQuotes(QStringView value) {
    return value.size() >= 2 && IsQuote(value.front()) && value.back() == value.front();
}

QStringView ValueAsRead(QStringView raw) {
    QStringView value = Trimmed(raw);
    if (IsWrappedInQuotes(value)) value = value.sliced(1, value.size() - 2);
    if (value.size() > IniFile::kMaxValueLength) {
        qsizetype length = IniFile::kMaxValueLength;
        // Never leave half of a surrogate pair at the cut.
        if (value.at(length - 1).isHighSurrogate()) --length;
        value.truncate(length);
    }
    return value;
}

// A value that reading would change (outer blanks, outer quotes) is written in quotes, so it comes back as given.
QString ValueAsWritten(const QString& value) {
    if (value.isEmpty()) return value;
    const bool needsQuotes = IsBlank(value.front()) || IsBlank(value.back()) || IsWrappedInQuotes(value);
    return needsQuotes ? u'"' + value + u'"' : value;
}

// The lines of the file after the byte-order mark.
std::vector<IniLine> SplitLines(const IniSnapshot& snapshot) {
    std::vector<IniLine> lines;
    const QByteArrayView bytes(snapshot.bytes);
    LineBreakFinder breaks(bytes);
    qsizetype start = snapshot.textBegin;
    while (start < bytes.size()) {
        const qsizetype end = breaks.Next(start);
        const qsizetype endingLength = end == bytes.size()                                                      ? 0
                                       : bytes[end] == '\r' && end + 1 < bytes.size() && bytes[end + 1] == '\n' ? 2
                                                                                                                : 1;
        lines.push_back({start, end - start, endingLength});
        start = end + endingLength;
    }
    return lines;
}

// Decodes the lines of the file into snapshot.text and hands each to take as a view of it, with its number, decoded
// as FileSystem::DecodeName decodes the line alone. For UTF-8 that is one decoding of the whole, cut at the breaks (a
// break is one byte and never part of another character), where a line loses a byte-order mark at its start as the
// decoding of one line does; otherwise each line is decoded on its own, one after the other into the text.
template <typename Take>
void ForEachLine(IniSnapshot& snapshot, Take&& take) {
    const QByteArrayView bytes = QByteArrayView(snapshot.bytes).sliced(snapshot.textBegin);
    if (!bytes.isValidUtf8()) {
        const std::vector<IniLine> lines = SplitLines(snapshot);
        std::vector<qsizetype> ends;
        ends.reserve(lines.size());
        for (const IniLine& line : lines) {
            snapshot.text += FileSystem::DecodeName(snapshot.Text(line).toByteArray());
            ends.push_back(snapshot.text.size());
        }
        // Viewed only once the text is whole and no longer moves.
        const QStringView whole(snapshot.text);
        for (int number = 0; number < static_cast<int>(ends.size()); ++number) {
            const qsizetype begin = number == 0 ? 0 : ends[number - 1];
            take(number, whole.sliced(begin, ends[number] - begin));
        }
        return;
    }
    snapshot.text = QStringDecoder(QStringDecoder::Utf8, QStringConverter::Flag::ConvertInitialBom)(bytes);
    const QStringView whole(snapshot.text);
    LineBreakFinder breaks(whole);
    int number = 0;
    for (qsizetype start = 0; start < whole.size(); ++number) {
        const qsizetype end = breaks.Next(start);
        QStringView line = whole.sliced(start, end - start);
        if (line.startsWith(QChar(QChar::ByteOrderMark))) line = line.sliced(1);
        take(number, line);
        start = end + (end + 1 < whole.size() && whole[end] == u'\r' && whole[end + 1] == u'\n' ? 2 : 1);
    }
}

// Indexes a section's entries once it is read whole, sized for them at once: the first of two keys with the same
// name wins, and the later ones leave the section.
void IndexEntries(IniSection& section) {
    section.entryIndex.reserve(static_cast<qsizetype>(section.entries.size()));
    std::size_t kept = 0;
    for (std::size_t i = 0; i < section.entries.size(); ++i) {
        // One look in the index finds the name or makes its place.
        const qsizetype known = section.entryIndex.size();
        int& position = section.entryIndex[FoldedName{section.entries[i].key}];
        if (section.entryIndex.size() == known) continue;
        position = static_cast<int>(kept);
        section.entries[kept++] = section.entries[i];
    }
    section.entries.resize(kept);
}

void Parse(IniSnapshot& snapshot, QByteArray bytes) {
    snapshot.bytes = std::move(bytes);
    snapshot.textBegin = snapshot.bytes.startsWith(kByteOrderMark) ? kByteOrderMark.size() : 0;

    IniSection* current = nullptr;  // null before the first section and inside an ignored duplicate
    ForEachLine(snapshot, [&](int lineNumber, QStringView rest) {
        while (!rest.isEmpty() && IsBlank(rest.front())) rest = rest.sliced(1);
        if (rest.isEmpty() || rest.front() == u';' || rest.front() == u'#') return;

        if (rest.front() == u'[') {
            const qsizetype close = rest.indexOf(u']');
            const QStringView name = Trimmed(close < 0 ? rest.sliced(1) : rest.sliced(1, close - 1));
            if (snapshot.sectionIndex.contains(FoldedName{name})) {
                current = nullptr;
                return;
            }
            snapshot.sections.push_back({name.toString(), lineNumber, lineNumber, {}, {}});
            current = &snapshot.sections.back();
            // The view is of the section's own name, whose characters stay where they are when the vector grows.
            snapshot.sectionIndex.insert(FoldedName{current->name}, static_cast<int>(snapshot.sections.size() - 1));
            return;
        }

        const qsizetype equals = rest.indexOf(u'=');
        if (current == nullptr || equals < 0) return;
        current->lastEntryLine = lineNumber;
        const QStringView key = Trimmed(rest.first(equals));
        if (key.isEmpty()) return;
        current->entries.push_back({key, ValueAsRead(rest.sliced(equals + 1)), lineNumber});
    });
    for (IniSection& section : snapshot.sections) IndexEntries(section);
}

const IniSection* FindSection(const IniSnapshot& snapshot, const QString& section) {
    const auto sectionAt = snapshot.sectionIndex.constFind(FoldedName{section});
    return sectionAt == snapshot.sectionIndex.cend() ? nullptr : &snapshot.sections[*sectionAt];
}

const detail::IniEntry* FindEntry(const IniSnapshot& snapshot, const QString& section, const QString& key) {
    const IniSection* found = FindSection(snapshot, section);
    if (!found) return nullptr;
    const auto entryAt = found->entryIndex.constFind(FoldedName{key});
    return entryAt == found->entryIndex.cend() ? nullptr : &found->entries[*entryAt];
}

// Reads the whole file through one descriptor, so the identity noted is that of the bytes read.
std::shared_ptr<IniSnapshot> ReadSnapshot(const QString& path) {
    auto snapshot = std::make_shared<IniSnapshot>();
    const int fd = ::open(FileSystem::EncodeName(path).constData(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY);
    if (fd < 0) {
        if (errno != ENOENT && errno != ENOTDIR) {
            snapshot->identity.exists = true;
            snapshot->readError = errno;
        }
        return snapshot;
    }
    QByteArray bytes;
    struct stat info {};
    if (::fstat(fd, &info) != 0) {
        snapshot->readError = errno;
    } else if (S_ISDIR(info.st_mode)) {
        snapshot->readError = EISDIR;
    } else {
        bytes.reserve(static_cast<qsizetype>(info.st_size));
        char buffer[65536];
        for (;;) {
            const ssize_t got = ::read(fd, buffer, sizeof buffer);
            if (got < 0 && errno == EINTR) continue;
            if (got < 0) {
                snapshot->readError = errno;
                bytes.clear();
                break;
            }
            if (got == 0) break;
            bytes.append(buffer, got);
        }
    }
    ::close(fd);
    snapshot->identity = FileIdentity::Of(info);
    if (snapshot->readError == 0) Parse(*snapshot, std::move(bytes));
    return snapshot;
}

QString WriteFailure(const QString& path, const QString& reason) {
    return QStringLiteral("Die Datei %1 kann nicht geschrieben werden. %2").arg(FileSystem::FullPath(path), reason);
}

bool HasLineBreak(const QString& text) {
    return text.contains(u'\r') || text.contains(u'\n');
}

bool IsStorableSectionName(const QString& name) {
    return !name.isEmpty() && name == Trimmed(name) && !name.contains(u']') && !HasLineBreak(name);
}

bool IsStorableKey(const QString& key) {
    return !key.isEmpty() && key == Trimmed(key) && !key.contains(u'=') && !HasLineBreak(key) && key.front() != u'[' &&
           key.front() != u';' && key.front() != u'#';
}

QByteArray LineEndingOf(const IniSnapshot& snapshot, const std::vector<IniLine>& lines) {
    for (const IniLine& line : lines) {
        if (line.endingLength > 0) return snapshot.bytes.sliced(line.begin + line.length, line.endingLength);
    }
    return QByteArrayLiteral("\r\n");
}

// The settings file may be a link to where the user keeps it; the write then replaces the file it points to.
QString WriteTarget(const QString& path) {
    const QFileInfo info(path);
    if (!info.isSymLink()) return path;
    const QString target = info.canonicalFilePath();
    return target.isEmpty() ? path : target;
}

}  // namespace

IniFile::IniFile(QString path) : path_(std::move(path)) {}

IniFile IniFile::FromContent(QString path, const QByteArray& content) {
    IniFile file(std::move(path));
    auto snapshot = std::make_shared<IniSnapshot>();
    Parse(*snapshot, content);
    file.cache_ = std::move(snapshot);
    file.fromContent_ = true;
    return file;
}

std::shared_ptr<const IniSnapshot> IniFile::Load() const {
    if (fromContent_) return cache_;
    struct stat info {};
    const FileIdentity now =
        ::stat(FileSystem::EncodeName(path_).constData(), &info) == 0 ? FileIdentity::Of(info) : FileIdentity{};
    if (!cache_ || !(cache_->identity == now) || cache_->readError != 0) cache_ = ReadSnapshot(path_);
    return cache_;
}

IniContent IniFile::Read() const {
    return IniContent(Load());
}

QString IniFile::ReadString(const QString& section, const QString& key, const QString& defaultValue) const {
    return Read().ReadString(section, key, defaultValue);
}

std::int32_t IniFile::ReadInteger(const QString& section, const QString& key, std::int32_t defaultValue) const {
    return Read().ReadInteger(section, key, defaultValue);
}

QStringList IniFile::ReadSectionKeys(const QString& section) const {
    return Read().ReadSectionKeys(section);
}

IniContent::IniContent() : snapshot_(std::make_shared<IniSnapshot>()) {}

QString IniContent::ReadString(const QString& section, const QString& key, const QString& defaultValue) const {
    const detail::IniEntry* entry = FindEntry(*snapshot_, section, key);
    return entry ? entry->value.toString() : defaultValue;
}

std::int32_t IniContent::ReadInteger(const QString& section, const QString& key, std::int32_t defaultValue) const {
    const detail::IniEntry* entry = FindEntry(*snapshot_, section, key);
    if (!entry) return defaultValue;
    return ParseIntegerText(entry->value).value_or(defaultValue);
}

bool IniContent::HasKey(const QString& section, const QString& key) const {
    return FindEntry(*snapshot_, section, key) != nullptr;
}

QStringList IniContent::ReadSectionKeys(const QString& section) const {
    QStringList keys;
    const IniSection* found = FindSection(*snapshot_, section);
    if (!found) return keys;
    keys.reserve(static_cast<qsizetype>(found->entries.size()));
    for (const detail::IniEntry& entry : found->entries) keys.append(entry.key.toString());
    return keys;
}

std::vector<IniContent::Entry> IniContent::ReadSection(const QString& section) const {
    std::vector<Entry> entries;
    const IniSection* found = FindSection(*snapshot_, section);
    if (!found) return entries;
    entries.reserve(found->entries.size());
    for (const detail::IniEntry& entry : found->entries)
        entries.push_back({entry.key.toString(), entry.value.toString()});
    return entries;
}

void IniContent::ForEachEntry(const QString& section, const std::function<void(QStringView, QStringView)>& take) const {
    const IniSection* found = FindSection(*snapshot_, section);
    if (!found) return;
    for (const detail::IniEntry& entry : found->entries) take(entry.key, entry.value);
}

std::size_t IniContent::EntryCount(const QString& section) const {
    const IniSection* found = FindSection(*snapshot_, section);
    return found ? found->entries.size() : 0;
}

void IniFile::WriteString(const QString& section, const QString& key, const QString& value) {
    if (!IsStorableSectionName(section) || !IsStorableKey(key)) {
        throw Error(QStringLiteral("Der Eintrag „%1“ im Abschnitt „%2“ kann nicht in der Datei %3 gespeichert werden.")
                        .arg(key, section, FileSystem::FullPath(path_)));
    }
    if (HasLineBreak(value)) {
        throw Error(QStringLiteral("Der Wert von „%1“ enthält einen Zeilenumbruch und kann nicht in der Datei %2 "
                                   "gespeichert werden.")
                        .arg(key, FileSystem::FullPath(path_)));
    }

    if (fromContent_) throw LocalFilesError(WriteFailure(path_, FileSystem::ErrorText(EROFS)));
    // A file its owner made read-only is left so, though its directory would let it be replaced.
    struct stat status {};
    if (::stat(FileSystem::EncodeName(path_).constData(), &status) == 0 && S_ISREG(status.st_mode) &&
        (status.st_mode & S_IWUSR) == 0)
        throw LocalFilesError(WriteFailure(
            path_, QStringLiteral("Sie ist schreibgeschützt (Rechte %1).").arg(status.st_mode & 07777, 4, 8, QLatin1Char('0'))));
    const auto snapshot = Load();
    if (snapshot->readError != 0)
        throw LocalFilesError(WriteFailure(path_, FileSystem::ErrorText(snapshot->readError)));

    // The lines as bytes, where the text read from them goes back.
    const std::vector<IniLine> lines = SplitLines(*snapshot);
    const QByteArray ending = LineEndingOf(*snapshot, lines);
    const QByteArray written = FileSystem::EncodeName(ValueAsWritten(value));
    const QByteArray& bytes = snapshot->bytes;
    QByteArray content;
    const auto sectionAt = snapshot->sectionIndex.constFind(FoldedName{section});
    if (sectionAt != snapshot->sectionIndex.cend()) {
        const IniSection& found = snapshot->sections[*sectionAt];
        const auto entryAt = found.entryIndex.constFind(FoldedName{key});
        if (entryAt != found.entryIndex.cend()) {
            // Keep the line up to the value as the user wrote it ("Client = "), replace only the value.
            const IniLine& line = lines[found.entries[*entryAt].line];
            const QByteArrayView text = snapshot->Text(line);
            qsizetype valueStart = text.indexOf('=') + 1;
            while (valueStart < text.size() && (text[valueStart] == ' ' || text[valueStart] == '\t')) ++valueStart;
            content = bytes.first(line.begin + valueStart) + written + bytes.sliced(line.begin + line.length);
        } else {
            // After the section's last entry, which gets an ending of its own if it was the file's last line.
            const IniLine& after = lines[found.lastEntryLine];
            const qsizetype textEnd = after.begin + after.length;
            content = bytes.first(textEnd + after.endingLength);
            if (after.endingLength == 0) content += ending;
            content += key.toUtf8() + '=' + written + ending + bytes.sliced(textEnd + after.endingLength);
        }
    } else {
        content = bytes;
        if (!lines.empty() && lines.back().endingLength == 0) content += ending;
        content += '[' + section.toUtf8() + ']' + ending + key.toUtf8() + '=' + written + ending;
    }

    cache_.reset();
    if (const auto failure = FileSystem::TryWriteFileAtomically(WriteTarget(path_), content)) {
        throw LocalFilesError(WriteFailure(path_, *failure));
    }
}

void IniFile::WriteInteger(const QString& section, const QString& key, std::int32_t value) {
    WriteString(section, key, QString::number(value));
}

}  // namespace kelvane
