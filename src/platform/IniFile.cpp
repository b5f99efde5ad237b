#include "platform/IniFile.h"

#include "base/Error.h"
#include "base/IntegerText.h"
#include "platform/FileSystem.h"

#include <QFile>
#include <QFileInfo>
#include <QHash>

#include <cerrno>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <utility>
#include <vector>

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

struct IniLine {
    QByteArray text;    // without its ending
    QByteArray ending;  // "\r\n", "\n", "\r" or empty for a last line without one
};

struct IniEntry {
    QString key;
    QString value;  // trimmed, unquoted and cut
    int line = 0;
};

struct IniSection {
    QString name;
    int headerLine = 0;
    int lastEntryLine = 0;  // the header line while the section has no entry line
    std::vector<IniEntry> entries;
    QHash<QString, int> entryIndex;  // folded key -> position in entries
};

struct IniSnapshot {
    FileIdentity identity;
    int readError = 0;  // why an existing file could not be read; its content counts as empty
    QByteArray byteOrderMark;
    std::vector<IniLine> lines;
    std::vector<IniSection> sections;
    QHash<QString, int> sectionIndex;  // folded name -> position in sections
};

}  // namespace detail

namespace {

using detail::FileIdentity;
using detail::IniLine;
using detail::IniSection;
using detail::IniSnapshot;

const QByteArray kByteOrderMark("\xEF\xBB\xBF");

bool IsBlank(QChar c) {
    return c == u' ' || c == u'\t';
}

QString Trimmed(QStringView text) {
    qsizetype begin = 0;
    qsizetype end = text.size();
    while (begin < end && IsBlank(text[begin])) ++begin;
    while (end > begin && IsBlank(text[end - 1])) --end;
    return text.sliced(begin, end - begin).toString();
}

// Names compare without regard to case in ASCII only, whatever the locale says about other letters.
QString Folded(const QString& name) {
    QString folded = name;
    for (QChar& c : folded) {
        if (c >= u'A' && c <= u'Z') c = QChar(c.unicode() + (u'a' - u'A'));
    }
    return folded;
}

bool IsQuote(QChar c) {
    return c == u'"' || c == u'\'';
}

bool IsWrappedInQuotes(const QString& value) {
    return value.size() >= 2 && IsQuote(value.front()) && value.back() == value.front();
}

QString ValueAsRead(QStringView raw) {
    QString value = Trimmed(raw);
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

std::vector<IniLine> SplitLines(const QByteArray& bytes, qsizetype begin) {
    std::vector<IniLine> lines;
    const char* data = bytes.constData();
    const qsizetype size = bytes.size();
    qsizetype start = begin;
    for (qsizetype i = begin; i < size; ++i) {
        if (data[i] != '\r' && data[i] != '\n') continue;
        qsizetype endingLength = (data[i] == '\r' && i + 1 < size && data[i + 1] == '\n') ? 2 : 1;
        lines.push_back({bytes.sliced(start, i - start), bytes.sliced(i, endingLength)});
        i += endingLength - 1;
        start = i + 1;
    }
    if (start < size) lines.push_back({bytes.sliced(start), QByteArray()});
    return lines;
}

void Parse(IniSnapshot& snapshot, const QByteArray& bytes) {
    const qsizetype begin = bytes.startsWith(kByteOrderMark) ? kByteOrderMark.size() : 0;
    snapshot.byteOrderMark = bytes.first(begin);
    snapshot.lines = SplitLines(bytes, begin);

    IniSection* current = nullptr;  // null before the first section and inside an ignored duplicate
    for (int lineNumber = 0; lineNumber < static_cast<int>(snapshot.lines.size()); ++lineNumber) {
        const QString line = FileSystem::DecodeName(snapshot.lines[lineNumber].text);
        QStringView rest(line);
        while (!rest.isEmpty() && IsBlank(rest.front())) rest = rest.sliced(1);
        if (rest.isEmpty() || rest.front() == u';' || rest.front() == u'#') continue;

        if (rest.front() == u'[') {
            const qsizetype close = rest.indexOf(u']');
            const QString name = Trimmed(close < 0 ? rest.sliced(1) : rest.sliced(1, close - 1));
            const QString folded = Folded(name);
            if (snapshot.sectionIndex.contains(folded)) {
                current = nullptr;
                continue;
            }
            snapshot.sectionIndex.insert(folded, static_cast<int>(snapshot.sections.size()));
            snapshot.sections.push_back({name, lineNumber, lineNumber, {}, {}});
            current = &snapshot.sections.back();
            continue;
        }

        const qsizetype equals = rest.indexOf(u'=');
        if (current == nullptr || equals < 0) continue;
        current->lastEntryLine = lineNumber;
        const QString key = Trimmed(rest.first(equals));
        if (key.isEmpty()) continue;
        const QString folded = Folded(key);
        if (current->entryIndex.contains(folded)) continue;
        current->entryIndex.insert(folded, static_cast<int>(current->entries.size()));
        current->entries.push_back({key, ValueAsRead(rest.sliced(equals + 1)), lineNumber});
    }
}

const IniSection* FindSection(const IniSnapshot& snapshot, const QString& section) {
    const auto sectionAt = snapshot.sectionIndex.constFind(Folded(section));
    return sectionAt == snapshot.sectionIndex.cend() ? nullptr : &snapshot.sections[*sectionAt];
}

const detail::IniEntry* FindEntry(const IniSnapshot& snapshot, const QString& section, const QString& key) {
    const IniSection* found = FindSection(snapshot, section);
    if (!found) return nullptr;
    const auto entryAt = found->entryIndex.constFind(Folded(key));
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
    if (snapshot->readError == 0) Parse(*snapshot, bytes);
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

QByteArray LineEndingOf(const IniSnapshot& snapshot) {
    for (const IniLine& line : snapshot.lines) {
        if (!line.ending.isEmpty()) return line.ending;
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
    return entry ? entry->value : defaultValue;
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
    for (const detail::IniEntry& entry : found->entries) keys.append(entry.key);
    return keys;
}

std::vector<IniContent::Entry> IniContent::ReadSection(const QString& section) const {
    std::vector<Entry> entries;
    const IniSection* found = FindSection(*snapshot_, section);
    if (!found) return entries;
    entries.reserve(found->entries.size());
    for (const detail::IniEntry& entry : found->entries) entries.push_back({entry.key, entry.value});
    return entries;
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
    const auto snapshot = Load();
    if (snapshot->readError != 0)
        throw LocalFilesError(WriteFailure(path_, FileSystem::ErrorText(snapshot->readError)));

    const QByteArray ending = LineEndingOf(*snapshot);
    const QByteArray written = FileSystem::EncodeName(ValueAsWritten(value));
    std::vector<IniLine> lines = snapshot->lines;
    const auto sectionAt = snapshot->sectionIndex.constFind(Folded(section));
    if (sectionAt != snapshot->sectionIndex.cend()) {
        const IniSection& found = snapshot->sections[*sectionAt];
        const auto entryAt = found.entryIndex.constFind(Folded(key));
        if (entryAt != found.entryIndex.cend()) {
            // Keep the line up to the value as the user wrote it ("Client = "), replace only the value.
            QByteArray& text = lines[found.entries[*entryAt].line].text;
            qsizetype valueStart = text.indexOf('=') + 1;
            while (valueStart < text.size() && (text[valueStart] == ' ' || text[valueStart] == '\t')) ++valueStart;
            text = text.first(valueStart) + written;
        } else {
            const int after = found.lastEntryLine;
            if (lines[after].ending.isEmpty()) lines[after].ending = ending;
            lines.insert(lines.begin() + after + 1, IniLine{key.toUtf8() + '=' + written, ending});
        }
    } else {
        if (!lines.empty() && lines.back().ending.isEmpty()) lines.back().ending = ending;
        lines.push_back({'[' + section.toUtf8() + ']', ending});
        lines.push_back({key.toUtf8() + '=' + written, ending});
    }

    QByteArray content = snapshot->byteOrderMark;
    for (const IniLine& line : lines) content += line.text + line.ending;
    cache_.reset();
    if (const auto failure = FileSystem::TryWriteFileAtomically(WriteTarget(path_), content)) {
        throw LocalFilesError(WriteFailure(path_, *failure));
    }
}

void IniFile::WriteInteger(const QString& section, const QString& key, std::int32_t value) {
    WriteString(section, key, QString::number(value));
}

}  // namespace kelvane
