// vclient_benchtree: writes the deterministic file tree of the backup and restore benchmark
// (bench/backup_restore_bench), or changes one file in a hundred of it. Not part of the client.
//
//   vclient_benchtree generate DIR [SCALE]   writes the tree below DIR (which must not exist)
//   vclient_benchtree change DIR [SCALE]     rewrites the head of every hundredth file of that tree
//
// At SCALE 1 the tree holds 100,000 entries, about 2 GB: 5,000 folders nested eight to a
// parent, and 95,000 files among them: mostly small ones (0 to 42 KiB, most under 4 KiB),
// 150 of 1 to 10 MiB and 10 of 10 to 40 MiB. Half the files are text made of words, half
// random bytes. A smaller SCALE keeps the proportions (at least one file of each size class).
// Every name, size and byte follows from a fixed seed, so two runs write the same tree.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

namespace {

constexpr std::uint64_t kSeed = 0x5eed2024c0ffeeULL;
constexpr std::uint64_t kChangeSeed = 0xc4a96e0f1a7b3d21ULL;
constexpr std::int64_t kMiB = 1024 * 1024;

std::uint64_t splitmix(std::uint64_t& state) {
  std::uint64_t z = (state += 0x9e3779b97f4a7c15ULL);
  z = (z ^ (z >> 30)) * 0xbf58476d1ce4e5b9ULL;
  z = (z ^ (z >> 27)) * 0x94d049bb133111ebULL;
  return z ^ (z >> 31);
}

[[noreturn]] void die(const std::string& what) {
  std::fprintf(stderr, "vclient_benchtree: %s: %s\n", what.c_str(), std::strerror(errno));
  std::exit(1);
}

struct Layout {
  std::int64_t folders;
  std::int64_t files;
  std::int64_t medium;  // files of 1 to 10 MiB
  std::int64_t big;     // files above 10 MiB
};

Layout layout(double scale) {
  auto scaled = [scale](double n) { return std::max<std::int64_t>(1, std::llround(n * scale)); };
  return {scaled(5000), scaled(95000), scaled(150), scaled(10)};
}

// Folder i > 0 sits in folder (i - 1) / 8; folder 0 is the tree's root.
std::string folder_path(const std::string& root, std::int64_t i) {
  std::string rel;
  while (i > 0) {
    char name[32];
    std::snprintf(name, sizeof name, "/d%05lld", static_cast<long long>(i));
    rel.insert(0, name);
    i = (i - 1) / 8;
  }
  return root + rel;
}

struct PlannedFile {
  std::string path;
  std::int64_t size;
  bool text;
  std::uint64_t seed;
};

PlannedFile plan_file(const std::string& root, const Layout& l, std::int64_t j) {
  std::uint64_t state = kSeed ^ (static_cast<std::uint64_t>(j) * 0x2545f4914f6cdd1dULL);
  const std::uint64_t h = splitmix(state);
  PlannedFile planned;
  planned.text = (h & 1) != 0;
  planned.seed = splitmix(state);
  // The medium and big files are spread evenly over the file numbers.
  const bool medium = j % (l.files / l.medium) == 1 && j / (l.files / l.medium) < l.medium;
  const bool big = j % (l.files / l.big) == 2 && j / (l.files / l.big) < l.big;
  if (big) {
    planned.size = 10 * kMiB + static_cast<std::int64_t>(splitmix(state) % (30 * kMiB));
  } else if (medium) {
    planned.size = kMiB + static_cast<std::int64_t>(splitmix(state) % (9 * kMiB));
  } else {
    const double u = static_cast<double>(splitmix(state) >> 11) / 9007199254740992.0;
    planned.size = static_cast<std::int64_t>(42 * 1024 * u * u * u);
  }
  char name[32];
  std::snprintf(name, sizeof name, "/f%06lld.%s", static_cast<long long>(j), planned.text ? "txt" : "bin");
  planned.path = folder_path(root, j % l.folders) + name;
  return planned;
}

// Fills `out` with `n` bytes: words and line breaks for text, random bytes otherwise.
void content(std::uint64_t seed, bool text, std::size_t n, std::string& out) {
  static const char* const kWords[] = {
      "backup", "restore", "file",  "folder", "the",   "of",     "and",    "server", "client",
      "chunk",  "index",   "value", "report", "a",     "to",     "in",     "data",   "window",
      "night",  "copy",    "store", "table",  "line",  "number", "blue",   "river",  "stone",
      "paper",  "music",   "green", "north",  "light", "year",   "market", "letter", "summer"};
  constexpr std::size_t kWordCount = sizeof kWords / sizeof kWords[0];
  out.clear();
  out.reserve(n + 16);
  std::uint64_t state = seed;
  if (text) {
    std::size_t column = 0;
    while (out.size() < n) {
      const std::uint64_t r = splitmix(state);
      const char* word = kWords[r % kWordCount];
      out += word;
      column += std::strlen(word) + 1;
      if (column > 60 + (r >> 40) % 20) {
        out += '\n';
        column = 0;
      } else {
        out += ' ';
      }
    }
    out.resize(n);
  } else {
    out.resize((n + 7) / 8 * 8);
    for (std::size_t i = 0; i < out.size(); i += 8) {
      const std::uint64_t r = splitmix(state);
      std::memcpy(out.data() + i, &r, 8);
    }
    out.resize(n);
  }
}

void write_at(const std::string& path, int flags, const std::string& data) {
  const int fd = ::open(path.c_str(), flags | O_WRONLY | O_CLOEXEC, 0644);
  if (fd < 0) die(path);
  std::size_t done = 0;
  while (done < data.size()) {
    const ssize_t n = ::write(fd, data.data() + done, data.size() - done);
    if (n < 0) {
      if (errno == EINTR) continue;
      die(path);
    }
    done += static_cast<std::size_t>(n);
  }
  if (::close(fd) != 0) die(path);
}

int generate(const std::string& root, const Layout& l) {
  if (::mkdir(root.c_str(), 0755) != 0) die(root);
  for (std::int64_t i = 1; i < l.folders; ++i) {
    const std::string path = folder_path(root, i);
    if (::mkdir(path.c_str(), 0755) != 0) die(path);
  }
  std::string data;
  std::int64_t total = 0;
  for (std::int64_t j = 0; j < l.files; ++j) {
    const PlannedFile planned = plan_file(root, l, j);
    content(planned.seed, planned.text, static_cast<std::size_t>(planned.size), data);
    write_at(planned.path, O_CREAT | O_EXCL, data);
    total += planned.size;
  }
  std::printf("%lld folders, %lld files, %lld bytes\n", static_cast<long long>(l.folders),
              static_cast<long long>(l.files), static_cast<long long>(total));
  return 0;
}

// Every hundredth file gets its first 4 KiB (or all of it, when smaller) rewritten with
// other content of the same kind; sizes stay as they were, but for an empty file, which gets
// one line.
int change(const std::string& root, const Layout& l) {
  std::string data;
  std::int64_t changed = 0;
  for (std::int64_t j = 50; j < l.files; j += 100) {
    const PlannedFile planned = plan_file(root, l, j);
    content(planned.seed ^ kChangeSeed, planned.text, static_cast<std::size_t>(std::min<std::int64_t>(planned.size, 4096)),
            data);
    if (data.empty()) data = "changed\n";
    write_at(planned.path, 0, data);
    ++changed;
  }
  std::printf("%lld files changed\n", static_cast<long long>(changed));
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 3 || argc > 4) {
    std::fprintf(stderr, "usage: vclient_benchtree generate|change DIR [SCALE]\n");
    return 2;
  }
  const std::string verb = argv[1], root = argv[2];
  const double scale = argc == 4 ? std::atof(argv[3]) : 1.0;
  if (!(scale > 0 && scale <= 10)) {
    std::fprintf(stderr, "vclient_benchtree: %s: the scale must lie in (0, 10]\n", argv[3]);
    return 2;
  }
  const Layout l = layout(scale);
  if (verb == "generate") return generate(root, l);
  if (verb == "change") return change(root, l);
  std::fprintf(stderr, "usage: vclient_benchtree generate|change DIR [SCALE]\n");
  return 2;
}
