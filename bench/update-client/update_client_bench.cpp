// update_client_bench [--hash-mib N] [--object-mib N] [--files N] [--apply-files N] [--runs N]
//                     [--port N]
// Every file it makes lies in one temporary folder, deleted at the end. With --port its update
// service (one at a time) listens on that loopback port, so a script can run it beside other
// servers on ports it hands out; without, on a free port.
//
// Each side runs as a process of its own, as users run them: the client's work in a child of
// this program (--apply-once, --download-once, --hash-once) against curl, b3sum or cp, every
// time with its process start. Medians are the usual run; the best is printed beside.

#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fmt/format.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <random>
#include <string>
#include <vector>

#include "platform/child_guard.hpp"
#include "platform/current_exe.hpp"
#include "scratch/scratch.hpp"
#include "support/nginx_server.hpp"
#include "support/process.hpp"
#include "support/release_fixture.hpp"
#include "support/test_pki.hpp"
#include "update-client/entry_apply.hpp"
#include "update-client/hash.hpp"
#include "update-client/http_source.hpp"

namespace {

using namespace update_client;
namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

double median(std::vector<double> values) {
  if (values.empty()) return 0;
  std::sort(values.begin(), values.end());
  const std::size_t mid = values.size() / 2;
  return values.size() % 2 == 1 ? values[mid] : (values[mid - 1] + values[mid]) / 2;
}

double seconds_since(Clock::time_point start) { return std::chrono::duration<double>(Clock::now() - start).count(); }

// The 1, 5 and 15 minute load averages, as `uptime` prints them.
std::string load_average() {
  std::ifstream in("/proc/loadavg");
  std::string one, five, fifteen;
  in >> one >> five >> fifteen;
  return one + " " + five + " " + fifteen;
}

double cpu_seconds(const rusage& usage) {
  return static_cast<double>(usage.ru_utime.tv_sec + usage.ru_stime.tv_sec) +
         static_cast<double>(usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) / 1e6;
}

struct ChildRun {
  double seconds = 0;
  double cpu = 0;  // user + system
  long peak_kib = 0;
  int status = -1;
};

// Runs a command to its end with its output discarded; wall time, CPU time and peak resident
// memory.
ChildRun run_child(const std::vector<std::string>& argv) {
  ChildRun result;
  auto start = Clock::now();
  platform::SpawnOptions options;
  std::FILE* null = std::fopen("/dev/null", "w");
  options.stdout_fd = fileno(null);
  auto child = platform::spawn(argv, options);
  std::fclose(null);
  if (!child) return result;
  pid_t pid = child->release();
  int status = 0;
  rusage usage{};
  ::wait4(pid, &status, 0, &usage);
  result.seconds = seconds_since(start);
  result.cpu = cpu_seconds(usage);
  result.peak_kib = usage.ru_maxrss;
  result.status = status;
  return result;
}

// The runs of one side: wall and CPU times, the largest peak memory, and how many runs did
// not end as they should.
struct Side {
  std::vector<double> wall, cpu;
  long peak_kib = 0;
  int failed = 0;

  void add(const ChildRun& run, int expected_exit = 0) {
    if (!WIFEXITED(run.status) || WEXITSTATUS(run.status) != expected_exit) {
      ++failed;
      return;
    }
    wall.push_back(run.seconds);
    cpu.push_back(run.cpu);
    peak_kib = std::max(peak_kib, run.peak_kib);
  }
  double median_wall() const { return median(wall); }
  double best_wall() const { return wall.empty() ? 0 : *std::min_element(wall.begin(), wall.end()); }
  double median_cpu() const { return median(cpu); }
  // "0.123 s median (best 0.101 s)  CPU 0.050 s", in milliseconds with `ms`.
  std::string times(bool ms = false) const {
    const double scale = ms ? 1e3 : 1;
    const char* unit = ms ? "ms" : "s";
    std::string text = fmt::format("{:8.3f} {} median (best {:.3f} {})  CPU {:.3f} {}", median_wall() * scale, unit,
                                   best_wall() * scale, unit, median_cpu() * scale, unit);
    if (failed > 0) text += fmt::format("  ({} runs FAILED)", failed);
    return text;
  }
};

// "ratio of medians (ratio of bests)".
std::string ratio(const Side& ours, const Side& theirs) {
  return fmt::format("{:7.3f}  (bests {:.3f})", ours.median_wall() / theirs.median_wall(),
                     ours.best_wall() / theirs.best_wall());
}

// Exit codes of --apply-once.
constexpr int kApplied = 0;
constexpr int kUpToDate = 3;

// One update run of a tree in this process, as the launcher runs it (with its own executable,
// which the benchmark's releases leave alone); the state folder holds the store.
int apply_once(const std::string& root, const std::string& state, const std::string& url, const std::string& ca) {
  UpdaterConfig config;
  config.root = root;
  config.state = state;
  config.staging = fs::path(state) / "staging";
  config.running_exe = fs::path(root) / "pocklet-tessarine";
  HttpOptions options;
  options.ca_file = ca;
  config.source = std::make_unique<HttpSource>(url, options);
  auto report = update_run(config, {});
  if (!report) {
    std::fprintf(stderr, "the apply failed: %s\n", update_error_display(report.error()).c_str());
    return 1;
  }
  return report->up_to_date ? kUpToDate : kApplied;
}

// One file hashed in this process, its hash printed.
int hash_once(const std::string& path) {
  auto hash = hash_file(path);
  if (!hash) return 1;
  std::printf("%s\n", hash_to_hex(*hash).c_str());
  return 0;
}

std::string self_path() { return platform::current_exe()->string(); }

// Writes the file and returns its hash, computed as it is written: this process stays
// small for the children whose peak memory is measured.
Hash write_pseudo_random(const fs::path& path, std::size_t mib) {
  Hasher hasher;
  std::ofstream out(path, std::ios::binary);
  std::mt19937_64 rng(42);
  std::vector<std::uint64_t> block(1 << 17);  // 1 MiB
  for (std::size_t i = 0; i < mib; ++i) {
    for (auto& w : block) w = rng();
    out.write(reinterpret_cast<const char*>(block.data()), static_cast<std::streamsize>(block.size() * 8));
    hasher.update(std::span(reinterpret_cast<const std::uint8_t*>(block.data()), block.size() * 8));
  }
  return hasher.finalize();
}

// hash_file in a process against b3sum reading the file the same way (--no-mmap, one
// thread), the sides taking turns: the page cache is warm, so the figure is the hashing, the
// reads and each process's start, not the disk.
void bench_hash(const fs::path& dir, std::size_t mib, int runs) {
  fs::path file = dir / "hash-input.bin";
  write_pseudo_random(file, mib);
  (void)hash_file(file);  // page cache warm for both
  const std::vector<std::string> ours_argv = {self_path(), "--hash-once", file.string()};
  const std::vector<std::string> b3sum = {"b3sum", "--no-mmap", "--num-threads", "1", "--no-names", file.string()};
  Side ours, theirs;
  for (int i = 0; i < runs; ++i) {
    ours.add(run_child(ours_argv));
    theirs.add(run_child(b3sum));
  }
  const std::string ours_hex = update_test::run_capture(ours_argv).out.substr(0, 64);
  const std::string theirs_hex = update_test::run_capture(b3sum).out.substr(0, 64);
  const double gib = static_cast<double>(mib) / 1024.0;
  std::printf("BLAKE3 of %zu MiB, each a process (%d runs, page cache warm)\n", mib, runs);
  std::printf("  update_client hash_file        %s  %6.2f GiB/s\n", ours.times().c_str(), gib / ours.median_wall());
  std::printf("  b3sum --no-mmap, one thread    %s  %6.2f GiB/s\n", theirs.times().c_str(), gib / theirs.median_wall());
  std::printf("  ratio ours / b3sum (time)      %s  %s\n", ratio(ours, theirs).c_str(),
              ours_hex == theirs_hex ? "same hash" : "HASH DIFFERS");
  std::printf("  ratio ours / b3sum (CPU)       %7.3f\n", ours.median_cpu() / theirs.median_cpu());
  fs::remove(file);
}

// An unchanged release checked by an update run in a process of its own (a fresh TLS
// connection each time, as the launcher makes one per start) against curl fetching the same
// "current", the sides taking turns.
void bench_unchanged(std::size_t files, int runs, std::optional<int> port) {
  update_test::ReleaseFixture f(port);
  for (std::size_t i = 0; i < files; ++i) {
    update_test::put(f.source() / fmt::format("d{}/file{}", i % 10, i), fmt::format("content {}", i), i % 3 == 0);
    if (i % 50 == 0) fs::create_symlink(fmt::format("file{}", i), f.source() / fmt::format("d{}/link{}", i % 10, i));
  }
  f.publish();
  const std::string ca = update_test::test_pki().ca_cert.string();
  const std::vector<std::string> ours_argv = {self_path(), "--apply-once", f.root().string(), f.state().string(),
                                              f.nginx().base_url(), ca};
  if (run_child(ours_argv).status != 0) std::printf("first run failed\n");
  f.nginx().clear_log();
  const std::string url = f.nginx().base_url() + "/" + std::string(platform_name(build_platform())) + "/current";
  const std::vector<std::string> curl_argv = {"curl", "-s", "--fail", "--cacert", ca, "-o", "/dev/null", url};
  Side ours, curl;
  for (int i = 0; i < runs; ++i) {
    ours.add(run_child(ours_argv), kUpToDate);
    curl.add(run_child(curl_argv));
  }
  const std::size_t requests = f.nginx().requests().size();
  std::printf("Unchanged release of %zu files, each a process (%d runs)\n", files, runs);
  std::printf("  update run                     %s\n", ours.times(true).c_str());
  std::printf("  curl of the same current       %s\n", curl.times(true).c_str());
  std::printf("  ratio update run / curl        %s\n", ratio(ours, curl).c_str());
  std::printf("  requests in nginx's log        %zu for %d runs of each (%.2f per run)\n", requests, runs,
              static_cast<double>(requests) / (2 * runs));
}

// The whole apply of a new release into an empty tree, in a process of its own, against one
// curl process fetching the same objects over one connection into a folder (no syncs); and
// the same apply with every object already in the store (the file work alone) against
// `cp -r` of the release's source tree, bare and followed by a sync as the apply makes one.
// The sides take turns; the load the runs saw is printed with them.
void bench_apply(std::size_t files, int runs, std::optional<int> port) {
  update_test::ReleaseFixture f(port);
  std::mt19937_64 rng(7);
  std::size_t bytes = 0;
  for (std::size_t i = 0; i < files; ++i) {
    // 1 to 32 KiB, as the small files of a program folder are.
    std::string content(1024 + rng() % (31 * 1024), '\0');
    for (char& c : content) c = static_cast<char>(rng());
    bytes += content.size();
    update_test::put(f.source() / fmt::format("d{}/file{}", i % 20, i), content, i % 7 == 0);
  }
  const Manifest manifest = f.publish();
  const std::string ca = update_test::test_pki().ca_cert.string();
  const fs::path work = f.site().parent_path() / "bench";
  const fs::path curl_config = work / "curl.config";
  fs::create_directories(work);
  {
    std::ofstream config(curl_config);
    for (const Entry& e : manifest.entries) {
      if (!e.object_hash) continue;
      const std::string hex = hash_to_hex(*e.object_hash);
      config << "url = \"" << f.nginx().base_url() << "/objects/" << hex << "\"\n";
      config << "output = \"" << (work / "curl-out" / hex).string() << "\"\n";
    }
  }
  const std::vector<std::string> apply_argv = {self_path(), "--apply-once", f.root().string(), f.state().string(),
                                               f.nginx().base_url(), ca};
  // Into an empty tree: with the record gone the run plans every entry.
  auto empty_tree = [&] {
    fs::remove_all(f.root());
    fs::remove(f.state() / kInstalledRecord);
  };
  Side fetched, from_store, curl, copy, copy_synced;
  const std::string load_before = load_average();
  for (int i = 0; i < runs; ++i) {
    fs::remove_all(f.state());
    empty_tree();
    fetched.add(run_child(apply_argv));
    empty_tree();
    from_store.add(run_child(apply_argv));  // every object is in the store now

    fs::remove_all(work / "curl-out");
    fs::create_directories(work / "curl-out");
    curl.add(run_child({"curl", "-s", "--fail", "--cacert", ca, "-K", curl_config.string()}));

    fs::remove_all(work / "copy");
    copy.add(run_child({"cp", "-r", f.source().string(), (work / "copy").string()}));
    fs::remove_all(work / "copy");
    copy_synced.add(run_child({"sh", "-c", "cp -r \"$0\" \"$1\" && sync -f \"$1\"", f.source().string(),
                               (work / "copy").string()}));
  }
  std::printf("Apply of a %zu-file release (%.1f MiB) into an empty tree, each a process, nginx over HTTPS on "
              "loopback (%d runs)\n",
              files, static_cast<double>(bytes) / (1 << 20), runs);
  std::printf("  update run, objects fetched    %s  peak RSS %ld MiB\n", fetched.times().c_str(), fetched.peak_kib / 1024);
  std::printf("  curl -K, the same objects      %s  peak RSS %ld MiB\n", curl.times().c_str(), curl.peak_kib / 1024);
  std::printf("  update run, objects in store   %s\n", from_store.times().c_str());
  std::printf("  cp -r of the source tree       %s\n", copy.times().c_str());
  std::printf("  cp -r, then sync -f            %s  (as durable as the apply)\n", copy_synced.times().c_str());
  std::printf("  ratio fetched / curl           %s\n", ratio(fetched, curl).c_str());
  std::printf("  ratio in store / cp -r         %s\n", ratio(from_store, copy).c_str());
  std::printf("  ratio in store / cp -r + sync  %s\n", ratio(from_store, copy_synced).c_str());
  std::printf("  load average before / after    %s / %s\n", load_before.c_str(), load_average().c_str());
}

// One object fetched into a file and hashed as it arrives, as an update run does.
int download_once(const std::string& url, const std::string& hex, const std::string& ca, std::uint64_t size,
                  const std::string& out_path) {
  HttpOptions options;
  options.ca_file = ca;
  HttpSource source(url, options);
  auto out = create_temporary(out_path);
  if (!out) return 1;
  Hasher hasher;
  std::uint64_t seen = 0;
  auto fetched = source.fetch_object(*parse_hash_hex(hex), size, [&](std::span<const std::uint8_t> piece) {
    hasher.update(piece);
    seen += piece.size();
    return !write_all(out->get(), piece);
  });
  return fetched && seen == size && hash_to_hex(hasher.finalize()) == hex ? 0 : 1;
}

void bench_download(const fs::path& dir, std::size_t mib, int runs, std::optional<int> port) {
  fs::create_directories(dir / "site/objects");
  fs::path tmp = dir / "object.bin";
  std::string hex = hash_to_hex(write_pseudo_random(tmp, mib));
  fs::rename(tmp, dir / "site/objects" / hex);
  update_test::NginxServer nginx(dir / "site", port);
  std::string ca = update_test::test_pki().ca_cert.string();
  std::uint64_t size = static_cast<std::uint64_t>(mib) << 20;
  Side ours, theirs;
  for (int i = 0; i < runs; ++i) {
    fs::remove(dir / "ours.bin");
    fs::remove(dir / "curl.bin");
    ours.add(run_child({self_path(), "--download-once", nginx.base_url(), hex, ca, std::to_string(size),
                        (dir / "ours.bin").string()}));
    theirs.add(run_child({"curl", "-s", "--fail", "--cacert", ca, "-o", (dir / "curl.bin").string(),
                          nginx.base_url() + "/objects/" + hex}));
  }
  std::printf("Download of a %zu MiB object from nginx over HTTPS on loopback, each a process (%d runs)\n", mib, runs);
  std::printf("  update_client fetch_object to a file %s  %7.1f MiB/s  peak RSS %ld MiB\n", ours.times().c_str(),
              static_cast<double>(mib) / ours.median_wall(), ours.peak_kib / 1024);
  std::printf("  curl -o a file                       %s  %7.1f MiB/s  peak RSS %ld MiB\n", theirs.times().c_str(),
              static_cast<double>(mib) / theirs.median_wall(), theirs.peak_kib / 1024);
  std::printf("  ratio ours / curl (time)             %s\n", ratio(ours, theirs).c_str());
}

}  // namespace

int main(int argc, char** argv) {
  if (argc == 7 && std::strcmp(argv[1], "--download-once") == 0) {
    return download_once(argv[2], argv[3], argv[4], std::stoull(argv[5]), argv[6]);
  }
  if (argc == 6 && std::strcmp(argv[1], "--apply-once") == 0) return apply_once(argv[2], argv[3], argv[4], argv[5]);
  if (argc == 3 && std::strcmp(argv[1], "--hash-once") == 0) return hash_once(argv[2]);
  std::size_t hash_mib = 1024, object_mib = 256, files = 200, apply_files = 1000;
  int runs = 5;
  std::optional<int> port;
  for (int i = 1; i + 1 < argc; i += 2) {
    std::string flag = argv[i];
    std::size_t value = std::stoul(argv[i + 1]);
    if (flag == "--hash-mib") hash_mib = value;
    if (flag == "--object-mib") object_mib = value;
    if (flag == "--files") files = value;
    if (flag == "--apply-files") apply_files = value;
    if (flag == "--runs") runs = static_cast<int>(value);
    if (flag == "--port") port = static_cast<int>(value);
  }
  pocklet_test::ScratchDir dir("update-bench");
  // The download first: a child's peak memory counts the parent's pages it was forked
  // from, so the comparison is made while this process is still small.
  bench_download(dir.path(), object_mib, runs, port);
  bench_unchanged(files, runs * 3, port);
  bench_apply(apply_files, runs, port);
  bench_hash(dir.path(), hash_mib, runs);
  return 0;
}
