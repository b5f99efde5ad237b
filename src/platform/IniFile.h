#pragma once

#include <QString>
#include <QStringList>
#include <cstdint>
#include <functional>
#include <memory>
#include <vector>

namespace kelvane {

namespace detail {
struct IniSnapshot;
}

// An INI file read and written by path, with the rules of the classic profile-string routines:
// - section and key names compare without regard to ASCII letter case;
// - spaces and tabs around names and values are dropped; a value wrapped in one pair of matching quotes
//   (" or ') loses them, so a value that must keep outer blanks is written quoted;
// - a line whose first non-blank character is ";" or "#" is a comment; a line "[name]" starts a section;
//   a line with "=" in a section is an entry; lines before the first section and other lines are ignored;
// - the first of two sections with the same name wins and the later one is ignored whole (its entries are not
//   merged in); the first of two keys with the same name in a section wins;
// - a value is read up to 2047 characters;
// - the file is UTF-8, a leading byte-order mark is skipped; lines end in LF, CR LF or CR. A byte that is not UTF-8
//   is read as FileSystem::DecodeName reads it and written back as it was, so a path keeps its exact bytes.
//
// Opening touches nothing, and the file need not exist. Every read through the IniFile sees the file as it is on disk
// at that moment (one stat; the parsed form is kept while the file's identity, size and times are unchanged). A batch
// of reads that belong together (the names of every version of one listing, every row of a manifest) takes one
// Read() and asks the IniContent it gives: one look at the disk for the batch, and reads that agree with each other.
// Every write goes to the disk at once and changes
// only its own line: a new key goes after the last entry of its section, a new section at the end of the file,
// each in the line ending the file already uses (CR LF for a new file); all other bytes stay as they were.
// The file is replaced atomically, so a failed write leaves it whole. A settings file that is a symbolic link
// is written where the link points.
class IniContent;

class IniFile {
public:
    explicit IniFile(QString path);
    // The file as content holds it, read by the same rules but never from the disk: what a process wrote itself
    // stays what it reads, whatever another process puts at path meanwhile. Writes to it are refused.
    static IniFile FromContent(QString path, const QByteArray& content);

    const QString& FileName() const { return path_; }

    // The file as it is on disk now, parsed, for any number of reads without a further look at the disk.
    IniContent Read() const;

    QString ReadString(const QString& section, const QString& key, const QString& defaultValue) const;
    // The value read as integer text; a missing key or a value that is not integer text gives the default.
    std::int32_t ReadInteger(const QString& section, const QString& key, std::int32_t defaultValue) const;
    // The keys of the section in file order, each once, as first written; none when the section is absent.
    QStringList ReadSectionKeys(const QString& section) const;

    // Fails with kelvane::Error naming the file when it cannot be written, and when the value holds a line
    // break (one INI line cannot carry it) or a name cannot stand in an INI line; the file is then unchanged.
    void WriteString(const QString& section, const QString& key, const QString& value);
    void WriteInteger(const QString& section, const QString& key, std::int32_t value);

    // The longest value a read returns.
    static constexpr qsizetype kMaxValueLength = 2047;

private:
    friend class IniContent;
    std::shared_ptr<const detail::IniSnapshot> Load() const;

    QString path_;
    mutable std::shared_ptr<const detail::IniSnapshot> cache_;
    bool fromContent_ = false;  // cache_ is the given content and never read again
};

// What an INI file held at one moment (IniFile::Read), read by the rules above. Cheap to copy; never changes.
class IniContent {
public:
    // Nothing: every read gives its default.
    IniContent();

    QString ReadString(const QString& section, const QString& key, const QString& defaultValue) const;
    std::int32_t ReadInteger(const QString& section, const QString& key, std::int32_t defaultValue) const;
    QStringList ReadSectionKeys(const QString& section) const;
    // Whether the section has the key, even with an empty value.
    bool HasKey(const QString& section, const QString& key) const;

    struct Entry {
        QString key;    // as first written
        QString value;  // as ReadString gives it
    };
    // Every entry of the section in file order, each key once: ReadSectionKeys with each key's value.
    std::vector<Entry> ReadSection(const QString& section) const;
    // The same entries as views, valid while this content lives: for a reader of thousands that keeps few.
    void ForEachEntry(const QString& section,
                      const std::function<void(QStringView key, QStringView value)>& take) const;
    // How many entries ForEachEntry hands out for the section.
    std::size_t EntryCount(const QString& section) const;

private:
    friend class IniFile;
    explicit IniContent(std::shared_ptr<const detail::IniSnapshot> snapshot) : snapshot_(std::move(snapshot)) {}

    std::shared_ptr<const detail::IniSnapshot> snapshot_;
};

}  // namespace kelvane
