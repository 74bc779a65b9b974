// The daemon's own log file, for runs that have no standard error (a
// service always; a console run started with standard error closed or
// refusing writes, and while standard error stays blocked): the log lines,
// as they are, appended to quorvel-daemon.log beside the executable. At
// the size bound the file is renamed, through its open handle, to
// quorvel-daemon.log.1 (replacing an older one) and a new one is started,
// so the two together stay within about twice the bound.
//
// A reader that holds the file without delete sharing keeps it from being
// renamed: the file then grows to twice the bound (less when .1 is larger
// than the bound), and past that the lines go on in
// quorvel-daemon.log.overflow, up to the bound. Once the rename succeeds,
// the overflow is renamed into the file's place and writing goes on there,
// so the lines stay in order in the two files. Whatever holds which file,
// the three together stay within four times the bound. Outsiders' lines
// (log.h) never pass the bound nor enter the overflow: what is past it is
// the daemon's own lines' and the token holder's.
//
// Nothing that happens to the file silences it for good: a rename that
// fails is tried again, a file removed or renamed under the daemon is
// noticed and begun anew, and a failed write or open is tried again; the
// lines lost meanwhile are counted and the first line written afterwards
// says how many. The first line lost in a run is also told outside the
// file (standard error, else OutputDebugString), with the reason, so a
// file that stays silent is not silent unseen; so is the first overflow.
// Every such retry and check happens on a line that is being written, at
// most once a second by the monotonic clock; the file has no thread of its
// own.
#pragma once

#include <windows.h>

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "handle_windows.h"
#include "log.h"

namespace quorvel::log {

constexpr char kLogFileName[] = "quorvel-daemon.log";
// Beside it, while a reader keeps it from being renamed.
constexpr wchar_t kOverflowSuffix[] = L".overflow";
constexpr std::uint64_t kLogFileRotateSize = 10 * 1024 * 1024;

// How long after a failure, a failed rename or a check of the path the
// next one may come.
constexpr std::chrono::seconds kLogFileRetryInterval{1};

// The rights the log files get, as SDDL: full access for SYSTEM (the
// service's account), Administrators and the account that runs the
// daemon, nothing for anyone else, nothing inherited from the folder
// ("P"). The account's own entry lets a console run that is not elevated
// open the file it made again (its Administrators membership is then only
// used to deny). Nobody else can write, so nobody else can forge the
// daemon's lines; nobody else can open them at all, so nobody else can
// hold one open to keep it from being rotated, or lock a range of it.
// Without the account's SID (the token cannot be read) the entry for it
// is left out.
inline constexpr wchar_t kLogFileSecurity[] = L"D:P(A;;FA;;;SY)(A;;FA;;;BA)";
std::wstring LogFileSecurityText();

// The SID of the account that runs this process, as text ("S-1-5-18" for
// SYSTEM); empty when the process token cannot be read.
std::wstring ProcessUserSid();

// Says `line` where someone may see it: on standard error when there is
// one and it takes the line within kStderrBlockLimit (log.h), else through
// OutputDebugString. For what the log file cannot say itself; on the
// logger's writer thread only.
void SayOutsideTheLog(std::string_view line);

// Whether `h` is a handle that can be passed on or written to: set, and
// naming an open object. (A handle that names a file may still refuse
// writes; only a write finds that out.)
bool StdHandleUsable(HANDLE h);

// Replaces each standard handle that is set but names no open object (a
// parent passed a stale value) by none, so that nothing uses that value:
// not the log, and not the core, which would otherwise get whatever the
// value names once a new handle takes it.
void DropUnusableStdHandles();

// Decides, once and before the first line, where the log lines go. First
// drops the unusable standard handles. In a service run, or with no
// standard error left, the lines go to the log file beside the executable
// (opened with the first line). Otherwise they go to standard error, until
// a write to it fails: from that line on, the failed one included, they go
// to the file, and standard error is replaced by none (so the core gets
// none either). While standard error stays blocked (log.h), the lines go
// to the file until it moves again. When the executable's path cannot be
// read there is no file, and lines that standard error does not take are
// dropped.
void UseLogFileUnlessStderr(bool service_mode);

// One log file and its rotation. Not thread-safe: the logger calls it
// from its writer thread only.
class LogFile {
 public:
  using Clock = std::chrono::steady_clock;
  using ClockFn = Clock::time_point (*)();
  using SayFn = void (*)(std::string_view line);
  static Clock::time_point SteadyNow();

  // Nothing is opened before the first line. `rotate_size` is the bound in
  // bytes (kLogFileRotateSize for the daemon); `now` is the clock that
  // spaces retries and checks, `say` where the file says that it has gone
  // silent (tests pass their own).
  LogFile(std::wstring path, std::uint64_t rotate_size, ClockFn now = SteadyNow,
          SayFn say = SayOutsideTheLog);

  // Appends `line` whole with one write, or counts it as lost; returns
  // whether it was written. An empty line only carries `lost_before`.
  // Before it, in this order:
  // - after a failure, nothing is tried for kLogFileRetryInterval and the
  //   line is lost;
  // - at most once per interval the path is checked: a file removed,
  //   renamed or replaced under the open handle is let go and the path
  //   opened anew;
  // - a line that would take the file past the bound first renames it to
  //   the ".1" name (a line longer than the bound still goes whole into an
  //   empty file); a rename that finds the file gone from the path counts
  //   as done. A rename
  //   that fails leaves the file in use and is tried again on a line at
  //   least an interval later; meanwhile the file grows up to twice the
  //   bound, and then the lines go to the overflow (path + kOverflowSuffix,
  //   opened like the file), up to the bound (more if it was there
  //   already, left by an earlier hold); past that they are lost. A
  //   line that begins the overflow comes after a line of its own that
  //   says why. Once the rename succeeds (or finds the file gone), the
  //   overflow is renamed to the path and written on, with a bound of its
  //   own from there; if that fails, it is left as it is and a new file
  //   begun.
  // Opening refuses a file that is a link or has more than one hard link
  // (its rights would be rewritten and its target written). The first line
  // written after lines were lost comes after a line of its own:
  // kLostLinesNotice and the count, with the time of the first line lost.
  //
  // The first time a line is lost, once a run, the file says why outside
  // itself (through `say`, in the logger's line form): "Log file PATH
  // refused: ..." for a link, "... cannot be renamed to PATH.1: ..." when a
  // blocked rotation has filled the overflow too, "... cannot be
  // opened: ...", "... cannot be given the daemon's rights: ..." or "...
  // cannot be written: ..." with the system's text. The first overflow in
  // a run is told the same way: "... cannot be renamed to PATH.1: ...; the
  // lines go on in PATH.overflow".
  // Losses after that are told only by the notice in the file.
  //
  // An outsider's line (`kind`, log.h) is lost rather than take the file
  // past the bound, and never goes to the overflow; one in full, always.
  //
  // Before the first line, .1 and the overflow, where they are there
  // already and are neither links nor files with another name, get the
  // file's rights too.
  bool Append(std::string_view line, const LostLines& lost_before = {}, LineKind kind = LineKind::kOwn);

  // Lines lost since the last line written.
  std::uint64_t lost() const { return lost_.count; }

 private:
  // A file that lines are written to: the log file or its overflow.
  struct Target {
    ScopedKernelHandle file;  // empty when not open
    std::uint64_t size = 0;   // as far as this process has written it
    // What the bound does not count: the overflow's first line, and, once
    // the overflow has taken the file's place, all it held then (so that
    // the file held before is not rotated away at once).
    std::uint64_t base = 0;
    // What the file's cap (MainCap) does not count: the overflow's first
    // line, which a small bound (the tests') could not otherwise hold.
    std::uint64_t exempt = 0;
    bool cut_line = false;    // a failed write left it ending inside a line
    std::uint64_t counted() const { return size - base; }
    std::uint64_t capped() const { return size - exempt; }
  };

  bool Open(const std::wstring& path, Target& target);
  void SecureLeftFiles();
  bool StillAtPath() const;
  bool PastBound(std::size_t bytes) const;
  std::uint64_t MainCap() const;
  bool Rotate();
  bool BeginOverflow(std::string_view line, Clock::time_point now);
  void MoveOverflowIn(Clock::time_point now);
  bool Write(Target& target, std::string_view line);
  bool Fail(Clock::time_point now, std::string_view line);
  bool Lose(std::string_view line);

  std::wstring path_, rotated_path_, overflow_path_;
  std::uint64_t rotate_size_;
  ClockFn now_;
  SayFn say_;

  // The log file: empty before the first line and whenever the path must
  // be opened anew.
  Target main_;
  // Open while the lines go to the overflow.
  Target overflow_;
  // Set after a failed open or write: nothing is tried before it.
  std::optional<Clock::time_point> retry_at_;
  Clock::time_point rotate_at_{};  // no rename is tried before it (set by a failed one)
  Clock::time_point check_at_{};   // the path is not checked before it
  Clock::time_point overflow_at_{};  // no overflow is begun before it (set by a failed one)
  // The size of .1 as this process last knew it: the bytes the file may
  // take besides it.
  std::uint64_t rotated_size_ = 0;
  bool left_files_secured_ = false;
  LostLines lost_;
  std::string why_;               // why the last open, write or rename failed
  bool silence_reported_ = false;  // once a run
  bool overflow_reported_ = false;  // once a run
};

}  // namespace quorvel::log
