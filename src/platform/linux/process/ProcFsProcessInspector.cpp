/*
 * Gathers diagnostics about the running process and the machine from /proc, /sys, os-release and
 * glibc calls. Small system files are read whole, up to a size cap, by readSmallFile. statFields
 * splits a stat line so that numberField can pick fields by their proc(5) number. Per-thread CPU
 * figures combine those fields with the boot clock and the clock tick rate. Identity is captured
 * once in the constructor, while the other file-based queries reread their sources on each call.
 * Unreadable or missing data comes back as an empty optional.
 */
#include "platform/linux/process/ProcFsProcessInspector.h"

#include <QGuiApplication>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <cxxabi.h>
#include <dirent.h>
#include <execinfo.h>
#include <fcntl.h>
#include <pthread.h>
#include <sys/utsname.h>
#include <time.h>
#include <unistd.h>

#ifndef QUILL_BUILD_NUMBER
// Without a build number from the build, this empty literal leaves m_identity.build unset.
#define QUILL_BUILD_NUMBER ""
#endif

namespace quill {

namespace {

// The cap includes captureStack's own frame, so at most 127 addresses are returned.
constexpr int maxStackFrames = 128;

// A small system file, read whole up to capacity bytes and closed; none when it cannot be opened
// or read. Nothing past what arrived is ever looked at.
std::optional<QByteArray> readSmallFile(const QByteArray &path, qsizetype capacity)
{
    const int fd = ::open(path.constData(), O_RDONLY | O_CLOEXEC);
    if (fd < 0)
        return std::nullopt;
    // The buffer starts uninitialized; the truncate below drops every byte past those actually
    // read.
    QByteArray data(capacity, Qt::Uninitialized);
    qsizetype filled = 0;
    while (filled < capacity) {
        // A file longer than capacity is cut at capacity bytes without any error.
        const ssize_t count = ::read(fd, data.data() + filled, static_cast<size_t>(capacity - filled));
        // A read interrupted by a signal is retried rather than taken as a failure.
        if (count < 0 && errno == EINTR)
            continue;
        if (count < 0) {
            ::close(fd);
            return std::nullopt;
        }
        if (count == 0)
            break;
        filled += count;
    }
    ::close(fd);
    data.truncate(filled);
    return data;
}

// A one-value text: it ends at the first NUL or line feed.
QByteArray singleValue(const QByteArray &data)
{
    qsizetype end = 0;
    // For example "4.2\n" gives "4.2"; data with no NUL or line feed is returned whole.
    while (end < data.size() && data.at(end) != '\0' && data.at(end) != '\n')
        ++end;
    return data.left(end);
}

std::optional<QString> readValue(const QByteArray &path)
{
    const std::optional<QByteArray> data = readSmallFile(path, 256);
    if (!data)
        return std::nullopt;
    // Because of the trim, a file holding only whitespace counts as having no value.
    const QString value = QString::fromUtf8(singleValue(*data)).trimmed();
    if (value.isEmpty())
        return std::nullopt;
    return value;
}

// Seconds since boot, suspended time included; if clock_gettime fails, the zeroed timespec makes
// this 0.
double bootClockSeconds()
{
    timespec now {};
    ::clock_gettime(CLOCK_BOOTTIME, &now);
    return static_cast<double>(now.tv_sec) + static_cast<double>(now.tv_nsec) / 1e9;
}

double clockTicksPerSecond()
{
    const long ticks = ::sysconf(_SC_CLK_TCK);
    // Falls back to 100 ticks per second when sysconf gives no positive value.
    return ticks > 0 ? static_cast<double>(ticks) : 100.0;
}

// The fields of a stat line from the state on (field 3 is index 0): the name before them sits in
// parentheses and may hold spaces and parentheses itself.
QList<QByteArray> statFields(const QByteArray &line)
{
    // The last ')' ends the name even when the name holds one; "12 (a) b) S 1" yields fields
    // starting at "S".
    const qsizetype close = line.lastIndexOf(')');
    if (close < 0)
        return {};
    // simplified() collapses runs of spaces, so split gives one entry per field.
    return singleValue(line.mid(close + 1)).simplified().split(' ');
}

// Index into statFields() of stat field n (counted from 1, as proc(5) does).
constexpr qsizetype statField(int n) { return n - 3; }

std::optional<qulonglong> numberField(const QList<QByteArray> &fields, int n)
{
    // For example, field 22 (starttime) is index 19.
    const qsizetype index = statField(n);
    // A stat line cut short gives none for the fields past its end.
    if (index >= fields.size())
        return std::nullopt;
    bool ok = false;
    const qulonglong value = fields.at(index).toULongLong(&ok);
    // A field that does not parse as an unsigned number gives none.
    return ok ? std::optional(value) : std::nullopt;
}

ProcessInspector::ThreadState stateOf(char letter)
{
    using State = ProcessInspector::ThreadState;
    // Any letter not listed here maps to unknown, while runState below still keeps the raw letter.
    switch (letter) {
    case 'R':
        return State::running;
    case 'T':
    case 't':
        return State::stopped;
    case 'S':
    case 'I':
        return State::waiting;
    case 'D':
        return State::uninterruptible;
    case 'Z':
    case 'X':
        return State::halted;
    default:
        return State::unknown;
    }
}

std::optional<ProcessInspector::ThreadTimes> threadTimes(const QByteArray &folder, double bootNow, double ticks)
{
    const std::optional<QByteArray> line = readSmallFile(folder + "/stat", 4096);
    if (!line)
        return std::nullopt;
    const QList<QByteArray> fields = statFields(*line);
    // In proc(5) numbering these fields are flags, utime, stime and starttime.
    const auto flags = numberField(fields, 9);
    const auto utime = numberField(fields, 14);
    const auto stime = numberField(fields, 15);
    const auto start = numberField(fields, 22);
    // The state must be a single character, and one missing number discards the whole entry.
    if (fields.isEmpty() || fields.first().size() != 1 || !flags || !utime || !stime || !start)
        return std::nullopt;

    ProcessInspector::ThreadTimes times;
    const char letter = fields.first().at(0);
    times.state = stateOf(letter);
    times.runState = static_cast<unsigned char>(letter);
    // Passing through quint32 keeps the flag word's bits as they are in the signed field.
    times.flags = static_cast<qint32>(static_cast<quint32>(*flags));
    // utime and stime count clock ticks, so 250 ticks at 100 per second become 2.5 seconds.
    times.userTime = static_cast<double>(*utime) / ticks;
    times.systemTime = static_cast<double>(*stime) / ticks;
    // Age is the seconds since the thread started; for example, 2.5 s of CPU over an age of 10 s
    // gives a cpuUsage of 25. A thread younger than one tick leaves cpuUsage unset.
    const double age = bootNow - static_cast<double>(*start) / ticks;
    // Younger than a tick, the times say nothing yet.
    if (age >= 1.0 / ticks)
        times.cpuUsage = (times.userTime + times.systemTime) / age * 100.0;
    return times;
}

std::optional<QString> currentThreadName()
{
    // The buffer is zeroed and strnlen bounds the length, so a name without a terminator still
    // stays inside it.
    char buffer[256] = {};
    if (::pthread_getname_np(::pthread_self(), buffer, sizeof buffer) != 0)
        return std::nullopt;
    const QByteArray name(buffer, static_cast<qsizetype>(::strnlen(buffer, sizeof buffer)));
    // A failed or empty name gives none, so threads() falls back to the comm file.
    return name.isEmpty() ? std::optional<QString>() : QString::fromUtf8(name);
}

// os-release's values may be quoted, with backslash escapes inside the quotes.
QString osReleaseValue(QByteArray value)
{
    // Quotes are removed only when both ends hold the same quote character. A backslash is dropped
    // and the character after it kept, so \" inside becomes ". Unquoted values keep their
    // backslashes.
    if (value.size() >= 2 && (value.front() == '"' || value.front() == '\'') && value.back() == value.front()) {
        value = value.mid(1, value.size() - 2);
        QByteArray plain;
        for (qsizetype i = 0; i < value.size(); ++i) {
            if (value.at(i) == '\\' && i + 1 < value.size())
                ++i;
            plain.append(value.at(i));
        }
        value = plain;
    }
    return QString::fromUtf8(value);
}

std::optional<QString> osVersion()
{
    // /etc/os-release is read first, and /usr/lib/os-release is the fallback.
    std::optional<QByteArray> text = readSmallFile("/etc/os-release", 16384);
    if (!text)
        text = readSmallFile("/usr/lib/os-release", 16384);
    if (!text)
        return std::nullopt;
    QString name = QStringLiteral("Linux"); // the format's own default
    QString versionId;
    for (const QByteArray &line : text->split('\n')) {
        const qsizetype equals = line.indexOf('=');
        // Lines with no '=', or with '=' first, are skipped, which covers blank lines.
        if (equals <= 0)
            continue;
        const QByteArray key = line.left(equals).trimmed();
        if (key == "NAME")
            name = osReleaseValue(line.mid(equals + 1).trimmed());
        else if (key == "VERSION_ID")
            versionId = osReleaseValue(line.mid(equals + 1).trimmed());
    }
    // For example, NAME=Example and VERSION_ID=2 give "Example 2"; without VERSION_ID only the
    // name is returned.
    return versionId.isEmpty() ? name : name + QLatin1Char(' ') + versionId;
}

std::optional<qint64> physicalCoreCount()
{
    DIR *cpus = ::opendir("/sys/devices/system/cpu");
    if (!cpus)
        return std::nullopt;
    // Distinct (package, core) pairs are counted, so logical CPUs sharing a core count once. Two
    // packages, each with core ids 0 and 1, give 4.
    std::set<std::pair<QByteArray, QByteArray>> cores;
    while (const dirent *entry = ::readdir(cpus)) {
        const std::string_view name(entry->d_name);
        // Only "cpu" followed by digits counts, such as cpu0 or cpu12; entries like cpufreq or
        // cpuidle are skipped.
        if (name.size() < 4 || name.substr(0, 3) != "cpu"
            || name.substr(3).find_first_not_of("0123456789") != std::string_view::npos)
            continue;
        const QByteArray topology = QByteArray("/sys/devices/system/cpu/") + entry->d_name + "/topology/";
        const std::optional<QByteArray> package = readSmallFile(topology + "physical_package_id", 64);
        const std::optional<QByteArray> core = readSmallFile(topology + "core_id", 64);
        // A CPU whose topology files can't be read is left out of the count.
        if (package && core)
            cores.emplace(singleValue(*package).trimmed(), singleValue(*core).trimmed());
    }
    ::closedir(cpus);
    // No readable topology gives none rather than a count of zero.
    if (cores.empty())
        return std::nullopt;
    return static_cast<qint64>(cores.size());
}

} // namespace

ProcFsProcessInspector::ProcFsProcessInspector()
{
    // An empty identifier, version or build leaves that identity field unset rather than empty.
    const QString identifier = QGuiApplication::desktopFileName();
    if (!identifier.isEmpty())
        m_identity.identifier = identifier;
    const QString version = QCoreApplication::applicationVersion();
    if (!version.isEmpty())
        m_identity.version = version;
    const QString build = QStringLiteral(QUILL_BUILD_NUMBER);
    if (!build.isEmpty())
        m_identity.build = build;
    m_identity.processId = static_cast<qint32>(::getpid());
}

QString ProcFsProcessInspector::symbolizedFrame(const char *line)
{
    const std::string_view text(line);
    // "<module>(<symbol>+<offset>) [<address>]"; the module's path may hold anything, a mangled
    // name holds no parenthesis or sign.
    const size_t address = text.rfind(" [");
    // With no " [" the whole line is the head.
    const std::string_view head = text.substr(0, address);
    const size_t open = head.rfind('(');
    const std::string_view module = head.substr(0, open);
    const size_t slash = module.rfind('/');
    const std::string_view fileName = slash == std::string_view::npos ? module : module.substr(slash + 1);
    QString frame = QString::fromUtf8(fileName.data(), static_cast<qsizetype>(fileName.size()));
    if (open == std::string_view::npos) {
        // With no parenthesis, everything after the module's path is kept: "/bin/app [0x401000]"
        // becomes "app [0x401000]".
        const std::string_view rest = text.substr(module.size());
        return frame + QString::fromUtf8(rest.data(), static_cast<qsizetype>(rest.size()));
    }
    const std::string_view inside = text.substr(open + 1);
    // The symbol ends at '+', '-' or ')'. For "(+0x10)" it is empty, so only the offset part
    // follows the '('.
    const size_t sign = inside.find_first_of("+-)");
    const std::string mangled(inside.substr(0, sign));
    const std::string_view rest = sign == std::string_view::npos ? std::string_view() : inside.substr(sign);
    frame += QLatin1Char('(');
    if (!mangled.empty()) {
        int status = -1;
        char *demangled = abi::__cxa_demangle(mangled.c_str(), nullptr, nullptr, &status);
        // A name that fails to demangle, such as a plain C symbol, is shown as it was; free
        // accepts a null result.
        frame += QString::fromUtf8(status == 0 && demangled ? demangled : mangled.c_str());
        std::free(demangled);
    }
    return frame + QString::fromUtf8(rest.data(), static_cast<qsizetype>(rest.size()));
}

QList<quintptr> ProcFsProcessInspector::captureStack() const
{
    void *frames[maxStackFrames];
    // backtrace fills at most maxStackFrames entries and returns how many it filled.
    const int count = ::backtrace(frames, maxStackFrames);
    QList<quintptr> stack;
    stack.reserve(count);
    // Frame 0 is this function.
    for (int i = 1; i < count; ++i)
        stack.append(reinterpret_cast<quintptr>(frames[i]));
    return stack;
}

QStringList ProcFsProcessInspector::symbolizedStack(const QList<quintptr> &frames) const
{
    if (frames.isEmpty())
        return {};
    std::vector<void *> addresses;
    addresses.reserve(static_cast<size_t>(frames.size()));
    for (quintptr frame : frames)
        addresses.push_back(reinterpret_cast<void *>(frame));
    // backtrace_symbols returns a single allocation holding all the strings, which is freed once
    // below.
    char **symbols = ::backtrace_symbols(addresses.data(), static_cast<int>(addresses.size()));
    // If symbolizing fails, the list comes back empty rather than holding raw addresses.
    if (!symbols)
        return {};
    QStringList stack;
    stack.reserve(frames.size());
    for (size_t i = 0; i < addresses.size(); ++i)
        stack.append(symbolizedFrame(symbols[i]));
    std::free(symbols);
    return stack;
}

// The kernel's thread id, the same number threads() finds under /proc/self/task.
quint32 ProcFsProcessInspector::currentThreadId() const { return static_cast<quint32>(::gettid()); }

ProcessInspector::Identity ProcFsProcessInspector::identity() const { return m_identity; }

std::optional<ProcessInspector::StartTime> ProcFsProcessInspector::startTime(const QDateTime &now) const
{
    const std::optional<QByteArray> line = readSmallFile("/proc/self/stat", 4096);
    if (!line)
        return std::nullopt;
    // starttime is in clock ticks since boot.
    const std::optional<qulonglong> start = numberField(statFields(*line), 22);
    if (!start)
        return std::nullopt;
    // The boot clock counts suspended time as the start time does; /proc/stat's btime has whole
    // seconds only.
    const double uptime = std::max(0.0, bootClockSeconds() - static_cast<double>(*start) / clockTicksPerSecond());
    return StartTime {now.addMSecs(-static_cast<qint64>(uptime * 1000.0)), uptime};
}

ProcessInspector::Machine ProcFsProcessInspector::machine() const
{
    Machine machine;
    machine.osVersion = osVersion();
    utsname names {};
    if (::uname(&names) == 0) {
        const QByteArray release(names.release, static_cast<qsizetype>(::strnlen(names.release, sizeof names.release)));
        if (!release.isEmpty())
            machine.osBuild = QString::fromUtf8(release);
    }
    // The DMI product name comes first, and the device-tree model serves where that file is absent
    // or empty.
    machine.hardwareModel = readValue("/sys/devices/virtual/dmi/id/product_name");
    if (!machine.hardwareModel)
        machine.hardwareModel = readValue("/proc/device-tree/model");
    // Reported as at least 1, even when sysconf returns -1.
    machine.logicalCores = std::max(1L, ::sysconf(_SC_NPROCESSORS_ONLN));
    machine.physicalCores = physicalCoreCount();
    const long pages = ::sysconf(_SC_PHYS_PAGES);
    const long pageSize = ::sysconf(_SC_PAGESIZE);
    if (pages > 0 && pageSize > 0)
        machine.totalMemory = static_cast<quint64>(pages) * static_cast<quint64>(pageSize);
    return machine;
}

std::optional<ProcessInspector::MemoryUse> ProcFsProcessInspector::memoryUse() const
{
    const std::optional<QByteArray> status = readSmallFile("/proc/self/status", 16384);
    if (!status)
        return std::nullopt;
    std::optional<quint64> resident, virtualSize, peak;
    for (const QByteArray &line : status->split('\n')) {
        const qsizetype colon = line.indexOf(':');
        if (colon <= 0)
            continue;
        const QByteArray key = line.left(colon);
        // Only these three keys are read; every other line is ignored.
        std::optional<quint64> *target = key == "VmRSS" ? &resident
            : key == "VmSize"                           ? &virtualSize
            : key == "VmHWM"                            ? &peak
                                                        : nullptr;
        if (!target)
            continue;
        const QList<QByteArray> parts = line.mid(colon + 1).simplified().split(' ');
        bool ok = false;
        const quint64 kilobytes = parts.value(0).toULongLong(&ok);
        // A value is taken only in kB and scaled to bytes, so "VmRSS: 2048 kB" gives 2097152.
        if (ok && parts.value(1) == "kB")
            *target = kilobytes * 1024;
    }
    // If any of the three values is missing, the whole result is none.
    if (!resident || !virtualSize || !peak)
        return std::nullopt;
    return MemoryUse {*resident, *virtualSize, *peak};
}

ProcessInspector::ThreadList ProcFsProcessInspector::threads() const
{
    ThreadList list;
    DIR *tasks = ::opendir("/proc/self/task");
    if (!tasks) {
        // errno is saved right after the failed opendir, before any other call can change it.
        list.error = errno;
        return list;
    }
    QList<quint32> ids;
    while (const dirent *entry = ::readdir(tasks)) {
        bool ok = false;
        // Entries such as "." and ".." don't parse as numbers and are skipped.
        const quint32 id = QByteArray(entry->d_name).toUInt(&ok);
        if (ok)
            ids.append(id);
    }
    ::closedir(tasks);

    // The tick rate and boot time are read once, so every thread's age is measured against the
    // same moment.
    const double ticks = clockTicksPerSecond();
    const double bootNow = bootClockSeconds();
    const quint32 current = currentThreadId();
    QList<Thread> threads;
    threads.reserve(ids.size());
    for (quint32 id : std::as_const(ids)) {
        const QByteArray folder = "/proc/self/task/" + QByteArray::number(id);
        Thread thread;
        thread.threadId = id;
        // A thread that ended after the listing keeps its id, with no times and no name.
        thread.times = threadTimes(folder, bootNow, ticks);
        // Only the calling thread's name can be asked of pthread here; the other threads use their
        // comm file.
        if (id == current)
            thread.name = currentThreadName();
        if (!thread.name)
            thread.name = readValue(folder + "/comm");
        threads.append(std::move(thread));
    }
    list.threads = std::move(threads);
    return list;
}

} // namespace quill
