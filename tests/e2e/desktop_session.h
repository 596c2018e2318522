#pragma once
// What the window tests need to use the real program as a person would: child programs in their
// own process groups with their output in files, a virtual X display, keys typed into the focused
// window, screenshots of the display, and the display's clipboard read back.
//
// Used from the test's main thread only. Every wait has a deadline; a child still running when
// its object is dropped is killed with its whole group and reaped.

#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <vector>

namespace zovodevado::testing {

// The test's environment with some variables replaced or removed (an empty value removes).
std::vector<std::string> environment_with(const std::map<std::string, std::string>& changes);

struct ChildOptions {
  std::vector<std::string> argv;  // argv[0] is an absolute path
  std::vector<std::string> env;
  std::filesystem::path out;  // standard output goes to this file
  std::filesystem::path err;  // standard error goes to this file
  bool stdin_pipe = false;    // standard input is a pipe the test writes to; else /dev/null
  int pass_fd = -1;           // handed to the child as its descriptor 3
};

class Child {
 public:
  explicit Child(const ChildOptions& options);
  ~Child();
  Child(const Child&) = delete;
  Child& operator=(const Child&) = delete;

  bool started() const { return pid_ > 0; }
  // Writes a line to the child's standard input (the pipe must have been asked for).
  bool send_line(const std::string& line);
  // Whether the child has ended (reaps it when it has).
  bool ended();
  // The exit status (128 + signal for a signal) once it ended within the deadline.
  std::optional<int> wait(std::chrono::milliseconds deadline);
  // SIGTERM to the whole group.
  void stop();

 private:
  pid_t pid_ = -1;
  int stdin_fd_ = -1;
  std::optional<int> status_;
};

// Runs a program to its end (10 s at most) and answers its standard output; none when it could
// not run, did not end in time or exited with a failure.
std::optional<std::string> run_program(const std::vector<std::string>& argv,
                                       const std::vector<std::string>& env,
                                       const std::filesystem::path& scratch);

// An Xvfb display of 1280 by 1024 on a display number the server picks itself.
class VirtualDisplay {
 public:
  explicit VirtualDisplay(const std::filesystem::path& scratch);
  const std::string& name() const { return name_; }  // ":<n>", empty when it did not start

 private:
  std::optional<Child> server_;
  std::string name_;
};

// One screenshot of the whole display as 8-bit RGB.
struct Picture {
  int width = 0;
  int height = 0;
  std::vector<std::uint8_t> rgb;
  // How many pixels of the rectangle (clipped to the picture) are darker than `below` in every
  // channel: text on the page's light surfaces.
  std::size_t dark_in(int x, int y, int w, int h, int below = 96) const;
  // Whether the rectangle holds the same pixels in both pictures.
  bool same_in(const Picture& other, int x, int y, int w, int h) const;
};

// The display as the person sees it, driven through the X test extension.
class Desk {
 public:
  Desk(std::string display, std::filesystem::path scratch);

  // The first top-level window with exactly this title, once it is mapped (none at the deadline).
  std::optional<std::string> find_window(const std::string& title,
                                         std::chrono::milliseconds deadline);
  // Its position and size on the display.
  struct Box {
    int x = 0, y = 0, width = 0, height = 0;
  };
  std::optional<Box> geometry(const std::string& window);
  bool focus(const std::string& window);
  // Text typed key by key into the focused window; `keys` are xdotool key names ("Return").
  bool type(const std::string& text);
  bool key(const std::string& keys);
  bool click(int x, int y);
  // Asks the window to close as its title bar's close button would (WM_DELETE_WINDOW).
  bool close_window(const std::string& window);
  // A PNG file of the whole display.
  bool save_png(const std::filesystem::path& file);
  std::optional<Picture> capture();
  // The text of the clipboard selection, none when nobody holds it.
  std::optional<std::string> clipboard();

 private:
  std::vector<std::string> env() const;
  std::optional<std::string> run(std::vector<std::string> argv);

  std::string display_;
  std::filesystem::path scratch_;
};

}  // namespace zovodevado::testing
