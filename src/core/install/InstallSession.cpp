#include "core/install/InstallSession.h"

#include <unistd.h>

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <algorithm>
#include <cerrno>
#include <chrono>
#include <set>

#include "base/Error.h"
#include "base/SizeText.h"
#include "core/records/InstallJournal.h"
#include "core/install/InstallRecord.h"
#include "core/settings/ProgramSettings.h"
#include "platform/AntiFreeze.h"
#include "platform/UserDirectories.h"

namespace kelvane {
namespace {

void CheckFreeSpace(const QString& place, std::int64_t needed) {
    const std::optional<qint64> free = FileSystem::FreeBytes(place);
    if (!free || *free >= needed) return;
    throw LocalFilesError(
        QStringLiteral("Zu wenig freier Speicherplatz in %1: die Installation braucht dort %2, frei sind nur "
                       "%3. Es wurde nichts heruntergeladen und nichts geschrieben.")
            .arg(FileSystem::FullPath(place), SizeText(needed), SizeText(*free)));
}

// The spool holds at most its budget plus the image that passes it; the pending files hold every new file until
// the commit, next to the old ones they replace.
void CheckFreeSpace(const InstallPlan& plan, const QString& spoolDirectory) {
    if (plan.images.empty()) return;
    std::int64_t images = 0;
    std::int64_t largest = 0;
    for (const PlannedImage& image : plan.images) {
        images += std::max(image.imageSize, 0);
        largest = std::max<std::int64_t>(largest, image.imageSize);
    }
    const std::int64_t spool = std::min(images, InstallSession::kSpoolBudget + largest);
    const QString target = QFileInfo(plan.images.front().destination).path();
    if (FileSystem::OnSameFileSystem(spoolDirectory, target)) {
        CheckFreeSpace(target, spool + plan.contentSize);
    } else {
        CheckFreeSpace(spoolDirectory, spool);
        CheckFreeSpace(target, plan.contentSize);
    }
}

// Images up to this size are read whole with one call; larger ones stream through a file device in pieces. Most
// images are small, and a file device costs several calls of its own (its status, seeks, buffered reads).
constexpr qint64 kImageReadWhole = qint64{256} << 10;

// A spooled image of size bytes (at most kImageReadWhole), read whole with one call. An image cut short or
// unreadable gives what could be read: the unpack then finds the member incomplete, as it would reading the file.
QByteArray ReadSpooledImage(const FileSystem::SpoolFile& image, qint64 size) {
    QByteArray bytes(size, Qt::Uninitialized);
    qint64 got = 0;
    while (got < size) {
        const ssize_t read = ::pread(image.Descriptor(), bytes.data() + got, static_cast<size_t>(size - got), got);
        if (read < 0 && errno == EINTR) continue;
        if (read <= 0) break;
        got += read;
    }
    bytes.truncate(got);
    return bytes;
}

// Unpacks a spooled image of size bytes into a pending file for planned.
FileSystem::PendingFile UnpackSpooledImage(const FileSystem::SpoolFile& image, qint64 size, const PlannedImage& planned,
                                           const std::function<void(qsizetype)>& progress) {
    if (size >= 0 && size <= kImageReadWhole)
        return UnpackToPendingFile(ReadSpooledImage(image, size), planned.destination, planned.content, progress);
    QFile file;
    if (!file.open(image.Descriptor(), QIODevice::ReadOnly, QFileDevice::DontCloseHandle))
        throw LocalFilesError(QStringLiteral("Die Zwischendatei des Abbilds für %1 lässt sich nicht lesen.")
                                  .arg(FileSystem::FullPath(planned.destination)));
    return UnpackToPendingFile(file, planned.destination, planned.content, progress);
}

}  // namespace

void CheckInstallDirectory(const QString& dir) {
    const std::optional<FileSystem::DirectoryRefusal> refusal = FileSystem::WhyNoFilesFitIn(dir);
    if (!refusal) return;
    throw LocalFilesError(
        QStringLiteral("In %1 lassen sich keine Dateien anlegen: %2. Es wurde nichts heruntergeladen und "
                       "nichts geschrieben.")
            .arg(FileSystem::FullPath(refusal->place), FileSystem::ErrorText(refusal->errorNumber)));
}

QString SpoolDirectory() {
    // A directory that is not the user's own, or cannot be made, sends the spool to the temporary directory.
    if (CacheDirectoryRefusal()) return QDir::tempPath();
    return ProgramCacheDirectory();
}

namespace {

// Every directory the plan writes a file into, each once.
std::set<QString> DestinationDirectoriesOf(const InstallPlan& plan) {
    std::set<QString> directories;
    for (const PlannedImage& image : plan.images) directories.insert(QFileInfo(image.destination).path());
    return directories;
}

// The checks of PreflightInstall, for the destination directories the caller has collected already.
void PreflightDirectories(const InstallPlan& plan, const QString& spoolDirectory,
                          const std::set<QString>& directories) {
    if (!plan.images.empty() && !plan.target.isEmpty()) CheckInstallDirectory(plan.target);
    for (const QString& dir : directories) CheckInstallDirectory(dir);
    if (!plan.target.isEmpty()) {
        QStringList relative;
        const QString prefix = LocalPath(plan.target, QString());
        for (const QString& dir : directories)
            if (dir.startsWith(prefix)) relative.append(dir.mid(prefix.size()));
        CheckWayBelowTarget(plan.target, relative);
    }
    CheckFreeSpace(plan, spoolDirectory);
}

}  // namespace

void PreflightInstall(const InstallPlan& plan, const QString& spoolDirectory) {
    PreflightDirectories(plan, spoolDirectory, DestinationDirectoriesOf(plan));
}

InstallSession::InstallSession(const InstallPlan& plan, const QString& spoolDirectory)
    : plan_(plan), spoolDirectory_(spoolDirectory), arrived_(plan.images.size()) {
    const std::set<QString> directories = DestinationDirectoriesOf(plan);
    PreflightDirectories(plan, spoolDirectory, directories);
    {
        // The pending files a dead process's journal names are renamed before the sweep could take them, and no
        // other process is between naming and renaming its own while the lock is held.
        // A target that exists gets its record directory now, so that even a first install into it is locked
        // against another's sweep; one that cannot take it (read-only) fails later, when its files are written.
        std::optional<TargetLock> lock;
        if (!plan.target.isEmpty()) {
            try {
                if (QFileInfo(plan.target).isDir()) lock.emplace(plan.target, true);
            } catch (const Error&) {
            }
            if (!lock) lock.emplace(plan.target, false);
            if (lock->Held()) RecoverInterruptedInstallLocked(*lock);
            createdDirectories_ = DirectoriesToCreate(plan);
        }
        for (const QString& dir : directories) FileSystem::RemoveStalePendingFiles(dir);
    }
    unpackedFiles_.resize(plan.images.size());
    const unsigned unpackers = std::clamp(std::thread::hardware_concurrency(), 1u, kUnpackers);
    for (unsigned u = 0; u < std::min<std::size_t>(unpackers, plan.images.size()); ++u)
        unpackers_.emplace_back([this] { Unpack(); });
}

InstallSession::~InstallSession() {
    {
        const std::lock_guard lock(mutex_);
        stopping_ = true;
    }
    changed_.notify_all();
    for (std::thread& unpacker : unpackers_)
        if (unpacker.joinable()) unpacker.join();
}

bool InstallSession::UnpackerHasWork() const {
    return nextToUnpack_ < arrived_.size() && arrived_[nextToUnpack_].has_value();
}

FileSystem::SpoolFile InstallSession::NewSpoolFile() {
    std::unique_lock lock(mutex_);
    // Waiting only while the unpacker has work: once it waits for an image still downloading, nothing would end
    // the wait but that download.
    const auto mayGo = [this] {
        return (spooledBytes_ <= kSpoolBudget && spooledFiles_ < spoolFiles_) || !UnpackerHasWork() || stopping_;
    };
    while (!mayGo()) {
        if (AntiFreeze::IsActive()) {
            changed_.wait_for(lock, AntiFreeze::kIdleInterval, mayGo);
            lock.unlock();
            AntiFreeze::ProcessMessages();
            lock.lock();
        } else {
            changed_.wait(lock, mayGo);
        }
    }
    lock.unlock();
    return FileSystem::SpoolFile::Create(spoolDirectory_);
}

void InstallSession::Downloaded(std::size_t i, FileSystem::SpoolFile image) {
    const qint64 size = image.Size();
    Downloaded(i, std::move(image), size);
}

void InstallSession::Downloaded(std::size_t i, FileSystem::SpoolFile image, qint64 size) {
    {
        const std::lock_guard lock(mutex_);
        spooledBytes_ += size;
        ++spooledFiles_;
        arrived_.at(i) = Arrived{std::move(image), size};
    }
    changed_.notify_all();
}

void InstallSession::Unpack() {
    for (;;) {
        std::size_t i = 0;
        std::optional<FileSystem::SpoolFile> image;
        qint64 size = 0;
        bool dropped = false;
        {
            std::unique_lock lock(mutex_);
            // Images are taken in list order, each once every image before it has arrived.
            changed_.wait(lock, [&] {
                return stopping_ || nextToUnpack_ == arrived_.size() || arrived_[nextToUnpack_].has_value();
            });
            if (stopping_ || nextToUnpack_ == arrived_.size()) return;
            i = nextToUnpack_++;
            image = std::move(arrived_[i]->image);
            size = arrived_[i]->size;
            arrived_[i].reset();
            // After a failed row the rest is only dropped: those rows stay untouched whatever their images hold.
            dropped = failure_ && firstFailed_ < i;
        }
        changed_.notify_all();  // the next image may go to another unpacker
        std::optional<FileSystem::PendingFile> file;
        std::exception_ptr failure;
        if (!dropped) {
            try {
                OfRow(i, [&] {
                    const PlannedImage& planned = plan_.images[i];
                    {
                        const std::lock_guard lock(directoriesMutex_);
                        directories_.Prepare(planned);
                    }
                    file =
                        UnpackSpooledImage(*image, size, planned, [this](qsizetype size) { unpackedBytes_ += size; });
                });
            } catch (...) {
                failure = std::current_exception();
            }
        }
        image.reset();
        {
            const std::lock_guard lock(mutex_);
            if (file) unpackedFiles_[i] = std::move(file);
            if (failure && (!failure_ || i < firstFailed_)) {
                failure_ = failure;
                firstFailed_ = i;
            }
            spooledBytes_ -= size;
            --spooledFiles_;
            ++unpacked_;
        }
        changed_.notify_all();
    }
}

void InstallSession::Commit(std::int64_t bytesDownloaded) {
    {
        std::unique_lock lock(mutex_);
        changed_.wait(lock, [this] { return unpacked_ == arrived_.size(); });
    }
    for (std::thread& unpacker : unpackers_) unpacker.join();
    // Every row before the first failure has its pending file; those after it are dropped here.
    const std::size_t good = failure_ ? firstFailed_ : unpackedFiles_.size();
    pending_.reserve(good);
    for (std::size_t i = 0; i < good; ++i) pending_.push_back(std::move(*unpackedFiles_[i]));
    unpackedFiles_.clear();
    if (plan_.target.isEmpty())
        CommitInListOrder(pending_, failure_);
    else
        CommitInstall(plan_, pending_, failure_, bytesDownloaded, createdDirectories_);
}

}  // namespace kelvane
