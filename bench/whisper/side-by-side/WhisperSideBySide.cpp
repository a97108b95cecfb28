// whisper_side_by_side: our engine (quill-whisper transcribe) and whisper.cpp's whisper-cli on the
// same model file and recording, each a process of its own, interleaved run by run, best of N,
// and the table of ours ÷ theirs: encoder, per token, whole file (after loading), peak resident
// memory, load. Both decode greedily without timestamps or fallback.
//
//   whisper_side_by_side --ours quill-whisper [--ours another-build]... --peer whisper-cli
//                        --models DIR --audio WAV [--model tiny.en]... [--threads 8,4,2] [--runs 5]
//
// --threads 0: ours at its own count (the cores, and those free of other work), the peer at as
// many threads as the processors: how each runs when the user sets nothing.
//
// Several --ours (a build before a change and one after) run in the same rotation, each with a
// table of its own against the same peer runs.
// DIR holds ggml-<model>.bin (scripts/make-random-whisper-model.py writes them). OpenBLAS's
// OPENBLAS_CORETYPE and OPENBLAS_L2_SIZE are left out of both children's environment, as a user's
// machine has them; the output says when the caller's had them set. Each run prints its process's
// wall time and the machine's idle cores just before and just after it: the ratios hold only on
// an idle machine, and a run that had fewer idle cores than threads says so.
#include <fcntl.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <thread>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iomanip>
#include <iostream>
#include <limits>
#include <map>
#include <optional>
#include <sstream>
#include <stdexcept>
#include <string>
#include <vector>

extern char **environ;

namespace {

struct Arguments
{
    std::vector<std::string> ours;
    std::string peer;
    std::string models;
    std::string audio;
    std::vector<std::string> modelNames;
    std::vector<int> threads;
    int runs = 5;
};

struct Run
{
    std::string out;
    std::string err;
    double wallMs = 0;
    double peakMb = 0;
    double idleBefore = 0;
    double idleAfter = 0;
};

// One engine's figures of one run, milliseconds (peak in MB).
struct Figures
{
    double encoder = 0;
    double token = 0;
    double wholeFile = 0;
    double peak = 0;
    double load = 0;
    int tokens = 0;
    std::string text;
};

constexpr double unset = std::numeric_limits<double>::infinity();

Figures bestOf(const std::vector<Figures> &runs)
{
    Figures best {unset, unset, unset, unset, unset, 0, {}};
    for (const Figures &f : runs) {
        best.encoder = std::min(best.encoder, f.encoder);
        best.token = std::min(best.token, f.token);
        best.wholeFile = std::min(best.wholeFile, f.wholeFile);
        best.peak = std::min(best.peak, f.peak);
        best.load = std::min(best.load, f.load);
    }
    if (!runs.empty()) {
        best.tokens = runs.front().tokens;
        best.text = runs.front().text;
    }
    return best;
}

std::string readAll(const std::filesystem::path &path)
{
    std::ifstream in(path, std::ios::binary);
    std::ostringstream s;
    s << in.rdbuf();
    return s.str();
}

// OpenBLAS's tuning variables that a user's machine doesn't set.
constexpr const char *droppedVariables[] = {"OPENBLAS_CORETYPE", "OPENBLAS_L2_SIZE"};

bool isDropped(const char *entry)
{
    for (const char *name : droppedVariables) {
        const size_t length = std::strlen(name);
        if (std::strncmp(entry, name, length) == 0 && entry[length] == '=')
            return true;
    }
    return false;
}

// The environment without the dropped variables.
std::vector<char *> childEnvironment()
{
    std::vector<char *> env;
    for (char **e = environ; *e; ++e) {
        if (!isDropped(*e))
            env.push_back(*e);
    }
    env.push_back(nullptr);
    return env;
}

// The machine's idle cores over a short look at /proc/stat: idle and waiting time of all cores
// together ÷ the time that passed, times the cores it counts.
double idleCores()
{
    struct Sample
    {
        double idle = 0;
        double total = 0;
        int cores = 0;
    };
    const auto sample = [] {
        Sample s;
        std::ifstream stat("/proc/stat");
        std::string line;
        while (std::getline(stat, line)) {
            if (line.rfind("cpu", 0) != 0)
                break;
            if (line.size() > 3 && line[3] != ' ') {
                ++s.cores;
                continue;
            }
            std::istringstream fields(line.substr(3));
            double value = 0;
            for (int field = 0; field < 8 && fields >> value; ++field) {
                s.total += value;
                if (field == 3 || field == 4) // idle, iowait
                    s.idle += value;
            }
        }
        return s;
    };
    const Sample before = sample();
    std::this_thread::sleep_for(std::chrono::milliseconds(250));
    const Sample after = sample();
    if (after.total <= before.total)
        return after.cores;
    return after.cores * (after.idle - before.idle) / (after.total - before.total);
}

Run runProcess(const std::vector<std::string> &command, const std::filesystem::path &scratch)
{
    const std::string outPath = (scratch / "out").string();
    const std::string errPath = (scratch / "err").string();
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 1, outPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    posix_spawn_file_actions_addopen(&actions, 2, errPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    std::vector<char *> argv;
    for (const std::string &a : command)
        argv.push_back(const_cast<char *>(a.c_str()));
    argv.push_back(nullptr);
    std::vector<char *> env = childEnvironment();

    const double idleBefore = idleCores();
    const auto start = std::chrono::steady_clock::now();
    pid_t pid = 0;
    const int spawned = posix_spawn(&pid, argv[0], &actions, nullptr, argv.data(), env.data());
    posix_spawn_file_actions_destroy(&actions);
    if (spawned != 0)
        throw std::runtime_error("cannot start " + command.front() + ": " + std::strerror(spawned));
    int status = 0;
    rusage usage {};
    if (wait4(pid, &status, 0, &usage) != pid)
        throw std::runtime_error("lost " + command.front());
    Run run;
    run.wallMs = std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count();
    run.idleBefore = idleBefore;
    run.idleAfter = idleCores();
    run.peakMb = static_cast<double>(usage.ru_maxrss) / 1024.0;
    run.out = readAll(outPath);
    run.err = readAll(errPath);
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0)
        throw std::runtime_error(command.front() + " failed:\n" + run.err);
    return run;
}

// One line per process as it ends: its wall time and the idle cores around it.
void reportRun(const std::string &engine, const std::string &model, int threads, const Run &run)
{
    std::cout << "  run " << engine << ", " << std::filesystem::path(model).filename().string() << ", " << threads
              << " threads: wall " << std::fixed << std::setprecision(0) << run.wallMs << " ms, idle cores "
              << std::setprecision(1) << run.idleBefore << " before, " << run.idleAfter << " after";
    if (std::min(run.idleBefore, run.idleAfter) < threads - 0.5)
        std::cout << " (fewer idle cores than threads: not comparable)";
    std::cout << std::defaultfloat << std::endl;
}

std::string trimmed(const std::string &text)
{
    const auto first = text.find_first_not_of(" \t\r\n");
    if (first == std::string::npos)
        return {};
    return text.substr(first, text.find_last_not_of(" \t\r\n") - first + 1);
}

// "key=value" pairs of our "timings:" line.
std::map<std::string, double> ourTimings(const std::string &log)
{
    const auto at = log.find("timings:");
    if (at == std::string::npos)
        throw std::runtime_error("no timings in quill-whisper's log:\n" + log);
    std::istringstream fields(log.substr(at + 8, log.find('\n', at) - at - 8));
    std::map<std::string, double> values;
    std::string field;
    while (fields >> field) {
        const auto eq = field.find('=');
        if (eq != std::string::npos)
            values[field.substr(0, eq)] = std::stod(field.substr(eq + 1));
    }
    return values;
}

// whisper.cpp's "<what> time = X ms / N runs": X, and N when asked.
std::optional<double> peerTime(const std::string &log, const std::string &what, int *runs = nullptr)
{
    const auto at = log.find(what + " time =");
    if (at == std::string::npos)
        return std::nullopt;
    std::istringstream line(log.substr(at + what.size() + 7, log.find('\n', at) - at));
    double ms = 0;
    line >> ms;
    if (runs) {
        std::string unit, slash;
        *runs = 0;
        line >> unit >> slash >> *runs;
    }
    return ms;
}

Figures runOurs(const std::string &ours, const Arguments &a, const std::string &model, int threads,
                const std::filesystem::path &scratch, std::string &core)
{
    // 0: our engine's own count (it follows the cores and the load), the peer's as many as the cores.
    std::vector<std::string> command {ours, "transcribe", "--timings", model, a.audio};
    if (threads > 0)
        command.insert(command.begin() + 2, {"--threads", std::to_string(threads)});
    const Run run = runProcess(command, scratch);
    reportRun(ours, model, threads, run);
    const auto t = ourTimings(run.err);
    // The kernel path the log names first ("kernels: …"; a build before them: "OpenBLAS core: …").
    for (const std::string label : {"kernels: ", "OpenBLAS core: "}) {
        const auto at = run.err.find(label);
        if (at != std::string::npos) {
            core = run.err.substr(at, run.err.find(", ", at) - at);
            break;
        }
    }
    Figures f;
    f.encoder = t.at("encode") / std::max(1.0, t.at("windows"));
    f.tokens = static_cast<int>(t.at("tokens"));
    f.token = t.at("decode") / std::max(1, f.tokens);
    f.wholeFile = t.at("total");
    f.load = t.at("load");
    f.peak = run.peakMb;
    f.text = trimmed(run.out);
    return f;
}

Figures runPeer(const Arguments &a, const std::string &model, int threads, const std::filesystem::path &scratch)
{
    // Greedy (beam size 1), no temperature fallback, no timestamps: what ours does.
    if (threads <= 0)
        threads = static_cast<int>(std::max(1u, std::thread::hardware_concurrency()));
    const Run run = runProcess({a.peer, "-m", model, "-f", a.audio, "-t", std::to_string(threads), "-bs", "1", "-bo",
                                "1", "-nf", "-nt", "-l", "en"},
                               scratch);
    reportRun(a.peer, model, threads, run);
    Figures f;
    int encodes = 0;
    int tokens = 0;
    const auto encode = peerTime(run.err, "encode", &encodes);
    const auto decode = peerTime(run.err, "decode", &tokens);
    const auto load = peerTime(run.err, "load");
    const auto total = peerTime(run.err, "total");
    if (!encode || !decode || !load || !total)
        throw std::runtime_error("no timings in the peer's log:\n" + run.err);
    f.encoder = *encode / std::max(1, encodes);
    f.tokens = tokens;
    f.token = *decode / std::max(1, tokens);
    f.load = *load;
    f.wholeFile = *total - *load;
    f.peak = run.peakMb;
    f.text = trimmed(run.out);
    return f;
}

std::string cpuModel()
{
    std::ifstream cpuinfo("/proc/cpuinfo");
    std::string line;
    while (std::getline(cpuinfo, line)) {
        if (line.rfind("model name", 0) == 0)
            return line.substr(line.find(':') + 2);
    }
    return "unknown processor";
}

std::string loadAverage() { return trimmed(readAll("/proc/loadavg")); }

std::string fixed(double v, int precision)
{
    std::ostringstream s;
    s << std::fixed << std::setprecision(precision) << v;
    return s.str();
}

std::string pair(double ours, double theirs, int precision)
{
    return fixed(ours, precision) + " / " + fixed(theirs, precision) + " (" + fixed(ours / theirs, 2) + ")";
}

int usage()
{
    std::cerr
        << "usage: whisper_side_by_side --ours QUILL_WHISPER [--ours QUILL_WHISPER]... --peer WHISPER_CLI\n"
           "                            --models DIR --audio WAV [--model NAME]... [--threads 8,4,2] [--runs 5]\n";
    return 2;
}

} // namespace

int main(int argc, char **argv)
{
    Arguments a;
    for (int i = 1; i < argc; ++i) {
        const std::string arg = argv[i];
        if (i + 1 >= argc)
            return usage();
        const std::string value = argv[++i];
        if (arg == "--ours")
            a.ours.push_back(value);
        else if (arg == "--peer")
            a.peer = value;
        else if (arg == "--models")
            a.models = value;
        else if (arg == "--audio")
            a.audio = value;
        else if (arg == "--model")
            a.modelNames.push_back(value);
        else if (arg == "--runs")
            a.runs = std::max(1, std::stoi(value));
        else if (arg == "--threads") {
            std::istringstream list(value);
            std::string t;
            while (std::getline(list, t, ','))
                a.threads.push_back(std::stoi(t));
        } else
            return usage();
    }
    if (a.ours.empty() || a.peer.empty() || a.models.empty() || a.audio.empty())
        return usage();
    if (a.modelNames.empty())
        a.modelNames = {"tiny.en", "base.en", "small.en"};
    if (a.threads.empty())
        a.threads = {8, 4, 2};

    try {
        char scratchTemplate[] = "/tmp/whisper-side-by-side-XXXXXX";
        if (!mkdtemp(scratchTemplate))
            throw std::runtime_error("cannot make a temporary folder");
        const std::filesystem::path scratch = scratchTemplate;

        std::string core = "?";
        std::cout << "CPU: " << cpuModel() << "\nload average at start: " << loadAverage() << '\n';
        for (const char *name : droppedVariables) {
            const char *value = std::getenv(name);
            std::cout << name << ": "
                      << (value ? std::string(value) + " (left out of both runs' environment)" : "unset") << '\n';
        }
        std::cout << "best of " << a.runs
                  << " interleaved runs; ratios ours / theirs, under 1: ours faster\n"
                     "The ratios hold only on an idle machine: each run's idle cores before and after it should\n"
                     "be at least its threads.\n\n";
        const auto header = [] {
            std::cout << std::left << std::setw(10) << "model" << std::setw(8) << "threads" << std::setw(26)
                      << "encoder ms" << std::setw(24) << "per token ms" << std::setw(26) << "whole file ms"
                      << std::setw(24) << "peak MB" << std::setw(24) << "load ms"
                      << "tokens\n";
        };
        std::vector<std::ostringstream> tables(a.ours.size());
        std::vector<std::string> texts;
        std::cout << a.ours.front() << ":\n";
        header();
        for (const std::string &name : a.modelNames) {
            const std::string model = a.models + "/ggml-" + name + ".bin";
            for (int threads : a.threads) {
                std::vector<std::vector<Figures>> ours(a.ours.size());
                std::vector<Figures> theirs;
                const size_t engines = a.ours.size() + 1;
                for (int r = 0; r < a.runs; ++r) {
                    // Rotate which goes first, so that none always meets another's cache.
                    for (size_t k = 0; k < engines; ++k) {
                        const size_t e = (k + static_cast<size_t>(r)) % engines;
                        if (e == a.ours.size())
                            theirs.push_back(runPeer(a, model, threads, scratch));
                        else
                            ours[e].push_back(runOurs(a.ours[e], a, model, threads, scratch, core));
                    }
                }
                const Figures t = bestOf(theirs);
                for (size_t e = 0; e < a.ours.size(); ++e) {
                    const Figures o = bestOf(ours[e]);
                    std::ostream &row = e == 0 ? std::cout : tables[e];
                    row << std::left << std::setw(10) << name << std::setw(8) << threads << std::setw(26)
                        << pair(o.encoder, t.encoder, 1) << std::setw(24) << pair(o.token, t.token, 2) << std::setw(26)
                        << pair(o.wholeFile, t.wholeFile, 0) << std::setw(24) << pair(o.peak, t.peak, 0)
                        << std::setw(24) << pair(o.load, t.load, 0) << o.tokens << " / " << t.tokens << std::endl;
                    if (threads == a.threads.front())
                        texts.push_back(name + " (" + a.ours[e] + ")\n  ours:   " + o.text + "\n  theirs: " + t.text);
                }
            }
        }
        for (size_t e = 1; e < a.ours.size(); ++e) {
            std::cout << "\n" << a.ours[e] << ":\n";
            header();
            std::cout << tables[e].str();
        }
        std::cout << "\nkernel path (ours): " << core << "\nload average at end: " << loadAverage() << "\n\ntexts:\n";
        for (const std::string &t : texts)
            std::cout << t << '\n';
        std::filesystem::remove_all(scratch);
    } catch (const std::exception &e) {
        std::cerr << "whisper_side_by_side: " << e.what() << '\n';
        return 1;
    }
    return 0;
}
