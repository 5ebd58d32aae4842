// korvel_asset_gen: run by the build to turn the front end's output folder
// into the C++ source of the embedded asset table.
//
//   korvel_asset_gen --dist DIR --output FILE --function QUALIFIED::NAME
//                    [--depfile FILE] [--quality 0-11] [--seed N]
//
// The output is rewritten only when its text changes, so an unchanged front
// end recompiles nothing. The depfile names every file and folder read, so
// edited, added and removed files all rerun the generator.
#include <charconv>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <string_view>

#include "desktop/frontend/assets/generator/table_builder.h"
#include "desktop/frontend/assets/generator/table_writer.h"
#include "util/text.h"

namespace fs = std::filesystem;
using namespace korvel;
using namespace korvel::asset_generator;

namespace {

// Every failure in main returns through here, so a failed run prints one message to stderr and
// ends with status 1, which a build tool takes as a failed step.
int fail(const Error& e) {
  std::fprintf(stderr, "korvel_asset_gen: %s\n", e.full().c_str());
  return 1;
}

std::string escape_depfile_path(const std::string& path) {
  std::string out;
  for (char c : path) {
    if (c == ' ' || c == '\\' || c == '#' || c == ':') out.push_back('\\');
    if (c == '$') out.push_back('$');
    out.push_back(c);
  }
  return out;
}

// Compares the whole old text with the new one and returns early when they match, which leaves the
// file's modification time alone. Otherwise the text goes to a temporary file that then takes the
// old one's place.
Result<void> write_if_changed(const fs::path& path, const std::string& text) {
  {
    // A file that does not exist yet leaves the stream false and falls through to the write. The
    // block closes the reader before the rename below replaces the file.
    std::ifstream in(path, std::ios::binary);
    if (in) {
      std::ostringstream old;
      old << in.rdbuf();
      if (old.str() == text) return {};
    }
  }
  // The temporary file sits next to the target, so the rename stays within one folder and a failed
  // write leaves the old output untouched.
  fs::path tmp = path;
  tmp += ".tmp";
  {
    std::ofstream out(tmp, std::ios::binary | std::ios::trunc);
    out << text;
    // Buffered bytes may fail only when they reach the disk. Flushing first makes such a failure
    // visible to the check, where the destructor would drop it silently.
    out.flush();
    if (!out) return Err(Error("cannot write " + util::quoted(tmp.string())));
  }
  std::error_code ec;
  fs::rename(tmp, path, ec);
  if (ec) return Err(Error("cannot replace " + util::quoted(path.string())).context(ec.message()));
  return {};
}

// Builds a single make rule: the output's absolute path as target, then the folder itself, then
// everything below it. Folders are listed along with files because adding or removing a file
// changes the time of its folder, not of any file that stays.
Result<std::string> depfile_text(const fs::path& output, const fs::path& dist) {
  std::string text = escape_depfile_path(fs::absolute(output).string()) + ":";
  text += " \\\n  " + escape_depfile_path(fs::absolute(dist).string());
  std::error_code ec;
  fs::recursive_directory_iterator it(dist, ec), end;
  // A failure to open or advance the iterator ends the loop through ec, and the check behind the
  // loop tells it apart from a normal end.
  for (; !ec && it != end; it.increment(ec)) {
    text += " \\\n  " + escape_depfile_path(fs::absolute(it->path()).string());
  }
  if (ec) return Err(Error("listing " + util::quoted(dist.string())).context(ec.message()));
  return text + "\n";
}

}  // namespace

int main(int argc, char** argv) {
  std::map<std::string, std::string> args;
  for (int i = 1; i < argc; ++i) {
    std::string_view flag = argv[i];
    if (!flag.starts_with("--") || i + 1 >= argc) {
      return fail(
          Error("usage: korvel_asset_gen --dist DIR --output FILE --function NAME "
                "[--depfile FILE] [--quality 0-11] [--seed N]"));
    }
    // The argument after a flag is taken as its value whatever it looks like, and a repeated flag
    // keeps the last value: "--quality 5 --quality 9" gives 9.
    args[std::string(flag.substr(2))] = argv[++i];
  }
  for (const auto& [flag, value] : args) {
    if (flag != "dist" && flag != "output" && flag != "function" && flag != "depfile" &&
        flag != "quality" && flag != "seed") {
      return fail(Error("unknown option --" + flag));
    }
  }
  for (const char* required : {"dist", "output", "function"}) {
    if (!args.count(required)) return fail(Error(std::string("missing --") + required));
  }

  BuildOptions options;
  if (auto q = args.find("quality"); q != args.end()) {
    auto [p, ec] =
        std::from_chars(q->second.data(), q->second.data() + q->second.size(), options.quality);
    // from_chars stops at the first character it cannot use, so the end pointer must be compared
    // as well: "5x" parses as 5 but stops short of the end. An empty value fails through ec, and
    // "-1" parses but falls out of the range.
    if (ec != std::errc() || p != q->second.data() + q->second.size() || options.quality < 0 ||
        options.quality > 11) {
      return fail(Error("--quality takes 0 to 11"));
    }
  }
  if (auto s = args.find("seed"); s != args.end()) {
    auto [p, ec] =
        std::from_chars(s->second.data(), s->second.data() + s->second.size(), options.seed, 0);
    if (ec != std::errc() || p != s->second.data() + s->second.size()) {
      return fail(Error("--seed takes an unsigned number"));
    }
  }

  fs::path dist = args["dist"];
  auto files = read_dist(dist);
  if (!files) return fail(files.error());
  bool has_page = false;
  for (const auto& f : *files) has_page = has_page || f.key == "/index.html";
  // Every path the table lacks is answered with /index.html: without it the
  // whole front end would answer errors.
  if (!has_page) return fail(Error(util::quoted(dist.string()) + " has no index.html"));

  auto built = build_table(*files, options);
  if (!built) return fail(built.error());
  // The check runs before the first write, so a table that does not read back correctly leaves the
  // previous output in place.
  if (auto ok = verify_table(*built, *files); !ok) return fail(ok.error());
  auto source = write_table_source(*built, args["function"], dist.filename().string());
  if (!source) return fail(source.error());
  if (auto ok = write_if_changed(args["output"], *source); !ok) return fail(ok.error());
  if (auto d = args.find("depfile"); d != args.end()) {
    auto text = depfile_text(args["output"], dist);
    if (!text) return fail(text.error());
    if (auto ok = write_if_changed(d->second, *text); !ok) return fail(ok.error());
  }
  return 0;
}
