// update_client_bench [--hash-mib N] [--object-mib N] [--files N] [--apply-files N] [--runs N]
//                     [--port N]
// Every file it makes lies in one temporary folder, deleted at the end. With --port its update
// service (one at a time) listens on that loopback port, so a script can run it beside other
// servers on ports it hands out; without, on a free port.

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

// CPU time (user + system) this thread has used.
double thread_cpu_seconds() {
  rusage usage{};
  ::getrusage(RUSAGE_THREAD, &usage);
  return cpu_seconds(usage);
}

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

// hash_file against b3sum reading the file the same way (--no-mmap, one thread), by CPU
// time: the page cache is warm, so the figure is the hashing and the reads, not the disk.
void bench_hash(const fs::path& dir, std::size_t mib, int runs) {
  fs::path file = dir / "hash-input.bin";
  write_pseudo_random(file, mib);
  (void)hash_file(file);  // page cache warm for both
  double ours = 1e9, ours_cpu = 1e9, theirs = 1e9, theirs_cpu = 1e9;
  std::string ours_hex;
  const std::vector<std::string> b3sum = {"b3sum", "--no-mmap", "--num-threads", "1", "--no-names", file.string()};
  for (int i = 0; i < runs; ++i) {
    const auto start = Clock::now();
    const double cpu_start = thread_cpu_seconds();
    auto h = hash_file(file);
    ours_cpu = std::min(ours_cpu, thread_cpu_seconds() - cpu_start);
    ours = std::min(ours, seconds_since(start));
    ours_hex = hash_to_hex(*h);
    ChildRun b3 = run_child(b3sum);
    theirs = std::min(theirs, b3.seconds);
    theirs_cpu = std::min(theirs_cpu, b3.cpu);
  }
  auto check = update_test::run_capture(b3sum);
  const std::string theirs_hex = check.out.substr(0, 64);
  double gib = static_cast<double>(mib) / 1024.0;
  std::printf("BLAKE3 of %zu MiB (best of %d, page cache warm)\n", mib, runs);
  std::printf("  update_client hash_file        %7.3f s  %6.2f GiB/s  CPU %.3f s\n", ours, gib / ours, ours_cpu);
  std::printf("  b3sum --no-mmap, one thread    %7.3f s  %6.2f GiB/s  CPU %.3f s (process start included)\n", theirs,
              gib / theirs, theirs_cpu);
  std::printf("  ratio ours / b3sum (CPU)       %7.3f   %s\n", ours_cpu / theirs_cpu,
              ours_hex == theirs_hex ? "same hash" : "HASH DIFFERS");
  fs::remove(file);
}

void bench_unchanged(std::size_t files, int runs, std::optional<int> port) {
  update_test::ReleaseFixture f(port);
  for (std::size_t i = 0; i < files; ++i) {
    update_test::put(f.source() / fmt::format("d{}/file{}", i % 10, i), fmt::format("content {}", i), i % 3 == 0);
    if (i % 50 == 0) fs::create_symlink(fmt::format("file{}", i), f.source() / fmt::format("d{}/link{}", i % 10, i));
  }
  f.publish();
  if (!f.run()) std::printf("first run failed\n");
  f.nginx().clear_log();
  double best = 1e9, total = 0;
  for (int i = 0; i < runs; ++i) {
    auto start = Clock::now();
    auto report = f.run();  // a fresh source (and TLS connection) per run, as the launcher makes
    double s = seconds_since(start);
    if (!report || !report->up_to_date) std::printf("unchanged run did not report up to date\n");
    best = std::min(best, s);
    total += s;
  }
  std::size_t requests = f.nginx().requests().size();
  double curl_best = 1e9;
  std::string url = f.nginx().base_url() + "/" + std::string(platform_name(build_platform())) + "/current";
  for (int i = 0; i < runs; ++i) {
    ChildRun c = run_child({"curl", "-s", "--cacert", update_test::test_pki().ca_cert.string(), "-o", "/dev/null", url});
    curl_best = std::min(curl_best, c.seconds);
  }
  std::printf("Unchanged release of %zu files (%d runs)\n", files, runs);
  std::printf("  update_run                     %7.2f ms best, %7.2f ms mean\n", best * 1e3, total / runs * 1e3);
  std::printf("  requests in nginx's log        %zu for %d runs (%.2f per run)\n", requests, runs,
              static_cast<double>(requests) / runs);
  std::printf("  curl of the same current       %7.2f ms best (process start included)\n", curl_best * 1e3);
  std::printf("  ratio update_run / curl        %7.3f\n", best / curl_best);
}

// The whole apply of a new release into an empty tree against one curl process fetching the
// same objects over one connection into a folder (no syncs), and `cp -r` of the release's
// source tree; and the same apply with every object already in the store (the file work
// alone) against `cp -r`, bare and followed by a sync as the apply makes one. Each best of
// `runs` (and the fetch's median), the sides taking turns, with the load the run saw.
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
  struct Apply {
    double seconds = 1e9;
    double cpu = 0;  // this thread's user + system time in that run
    double to_tree_changes = 0;  // the objects fetched, or found in the store
    std::uint64_t actions = 0;
  };
  // One update run into an empty tree; the best of the runs is kept, and every run's time in
  // `times`.
  auto apply = [&](Apply& best, std::vector<double>& times) {
    fs::remove_all(f.root());
    fs::remove(f.state() / kInstalledRecord);
    // As the launcher runs it: with its own executable, which this release leaves alone.
    UpdaterConfig config = f.config(f.root() / "pocklet-tessarine");
    const auto start = Clock::now();
    const double cpu_start = thread_cpu_seconds();
    double to_tree_changes = 0;
    auto report = update_run(config, [&](ProgressEvent event) {
      if (std::holds_alternative<Applying>(event)) to_tree_changes = seconds_since(start);
    });
    const double took = seconds_since(start);
    const double cpu = thread_cpu_seconds() - cpu_start;
    if (!report) {
      std::printf("the apply failed: %s\n", update_error_display(report.error()).c_str());
    } else {
      times.push_back(took);
      if (took < best.seconds) best = Apply{took, cpu, to_tree_changes, report->applied};
    }
  };
  Apply fetched, from_store;
  double curl = 1e9, curl_cpu = 0, copy = 1e9, copy_synced = 1e9;
  // Under load one lucky run decides a best; the medians show the usual run.
  std::vector<double> fetched_times, store_times, curl_times;
  const std::string load_before = load_average();
  for (int i = 0; i < runs; ++i) {
    fs::remove_all(f.state());
    apply(fetched, fetched_times);
    apply(from_store, store_times);  // every object is in the store now

    fs::remove_all(work / "curl-out");
    fs::create_directories(work / "curl-out");
    ChildRun c = run_child({"curl", "-s", "--fail", "--cacert", ca, "-K", curl_config.string()});
    if (c.status != 0) std::printf("curl failed\n");
    curl_times.push_back(c.seconds);
    if (c.seconds < curl) {
      curl = c.seconds;
      curl_cpu = c.cpu;
    }

    fs::remove_all(work / "copy");
    ChildRun cp = run_child({"cp", "-r", f.source().string(), (work / "copy").string()});
    copy = std::min(copy, cp.seconds);
    fs::remove_all(work / "copy");
    ChildRun cp_sync = run_child({"sh", "-c", "cp -r \"$0\" \"$1\" && sync -f \"$1\"", f.source().string(),
                                  (work / "copy").string()});
    copy_synced = std::min(copy_synced, cp_sync.seconds);
  }
  std::printf("Apply of a %zu-file release (%.1f MiB) into an empty tree, nginx over HTTPS on loopback (best of %d)\n",
              files, static_cast<double>(bytes) / (1 << 20), runs);
  std::printf("  update_run, objects fetched    %7.3f s  CPU %.3f s (%llu actions; %.3f s to the tree changes)\n",
              fetched.seconds, fetched.cpu, static_cast<unsigned long long>(fetched.actions), fetched.to_tree_changes);
  std::printf("  update_run, objects in store   %7.3f s  (%.3f s to the tree changes)\n", from_store.seconds,
              from_store.to_tree_changes);
  std::printf("  curl -K (one process, same objects) %7.3f s  CPU %.3f s (process start included)\n", curl, curl_cpu);
  std::printf("  cp -r of the source tree       %7.3f s\n", copy);
  std::printf("  cp -r, then sync -f            %7.3f s  (as durable as the apply)\n", copy_synced);
  std::printf("  ratio fetched / curl           %7.3f  (medians %.3f s / %.3f s: %.3f)\n", fetched.seconds / curl,
              median(fetched_times), median(curl_times), median(fetched_times) / median(curl_times));
  std::printf("  ratio fetched / cp -r          %7.3f\n", fetched.seconds / copy);
  std::printf("  ratio in store / cp -r         %7.3f\n", from_store.seconds / copy);
  std::printf("  ratio in store / cp -r + sync  %7.3f\n", from_store.seconds / copy_synced);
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
  std::string self = platform::current_exe()->string();
  std::string ca = update_test::test_pki().ca_cert.string();
  std::uint64_t size = static_cast<std::uint64_t>(mib) << 20;
  ChildRun ours{1e9, 0, 0, 0}, theirs{1e9, 0, 0, 0};
  for (int i = 0; i < runs; ++i) {
    fs::remove(dir / "ours.bin");
    fs::remove(dir / "curl.bin");
    ChildRun a = run_child({self, "--download-once", nginx.base_url(), hex, ca, std::to_string(size), (dir / "ours.bin").string()});
    ChildRun b = run_child({"curl", "-s", "--cacert", ca, "-o", (dir / "curl.bin").string(), nginx.base_url() + "/objects/" + hex});
    if (a.status != 0 || b.status != 0) std::printf("a download failed\n");
    if (a.seconds < ours.seconds) ours = a;
    if (b.seconds < theirs.seconds) theirs = b;
  }
  std::printf("Download of a %zu MiB object from nginx over HTTPS on loopback (best of %d)\n", mib, runs);
  std::printf("  update_client fetch_object to a file %7.3f s  %7.1f MiB/s  peak RSS %ld MiB\n", ours.seconds,
              mib / ours.seconds, ours.peak_kib / 1024);
  std::printf("  curl -o a file                       %7.3f s  %7.1f MiB/s  peak RSS %ld MiB\n", theirs.seconds,
              mib / theirs.seconds, theirs.peak_kib / 1024);
  std::printf("  ratio ours / curl (time)           %7.3f\n", ours.seconds / theirs.seconds);
}

}  // namespace

int main(int argc, char** argv) {
  if (argc == 7 && std::strcmp(argv[1], "--download-once") == 0) {
    return download_once(argv[2], argv[3], argv[4], std::stoull(argv[5]), argv[6]);
  }
  std::size_t hash_mib = 1024, object_mib = 256, files = 200, apply_files = 1000;
  int runs = 3;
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
  bench_unchanged(files, runs * 5, port);
  bench_apply(apply_files, runs, port);
  bench_hash(dir.path(), hash_mib, runs);
  return 0;
}
