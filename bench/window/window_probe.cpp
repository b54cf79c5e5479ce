// window_probe: starts a program on the X display and reports when its window first shows text.
//
//   window_probe [--timeout SECONDS] [--save FILE.ppm] -- PROGRAM [ARGS...]
//
// The clock starts just before exec. The probe finds the program's top-level window, grabs its
// contents after changes the X server reports (DAMAGE; at most one grab per kGrabGapMs, through
// shared memory, so the probe takes little CPU from what it measures), and counts the pixels in
// the light theme's text colour: the first grab with at least kTextPixels of them is the first
// frame showing the page's text. It prints
//
//   first-frame-ms N
//   first-frame-cpu-ms N   (CPU time the program and its helpers had used by then)
//
// and keeps the program running until the probe gets SIGTERM or SIGINT, which it passes on; it
// exits with the program's status. Without a text frame before the timeout it prints
// "first-frame-ms timeout" and stops the program. --save keeps that first text frame as a PPM.
#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <X11/extensions/XShm.h>
#include <X11/extensions/Xdamage.h>
#include <dirent.h>
#include <poll.h>
#include <signal.h>
#include <sys/ipc.h>
#include <sys/shm.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <map>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

namespace {

// Pixels in the main text colour of the light theme (#18202f, --app-text), give or take kNear per
// channel: the sign-in card's title alone has thousands; the background, glows and glass have none,
// and neither has a window not yet painted (black).
constexpr long kTextPixels = 400;
constexpr int kText[3] = {0x18, 0x20, 0x2f};
constexpr int kNear = 12;
constexpr double kGrabGapMs = 40;
constexpr double kRecheckMs = 500;  // a grab now and then even without damage

bool isText(uint32_t p) {
  int r = (p >> 16) & 0xff, g = (p >> 8) & 0xff, b = p & 0xff;
  return std::abs(r - kText[0]) <= kNear && std::abs(g - kText[1]) <= kNear && std::abs(b - kText[2]) <= kNear;
}

double nowMs() {
  timespec ts{};
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return ts.tv_sec * 1e3 + ts.tv_nsec / 1e6;
}

volatile sig_atomic_t stopSignal = 0;
void onSignal(int sig) { stopSignal = sig; }

int xError(Display*, XErrorEvent*) { return 0; }  // a window may vanish between two requests

// CPU time (user + system) used so far by `root` and every process below it, in milliseconds: on a
// loaded machine the wall clock says little, this says what the start cost.
double treeCpuMs(pid_t root) {
  std::map<pid_t, pid_t> parent;
  std::map<pid_t, double> cpu;
  DIR* d = opendir("/proc");
  if (!d) return 0;
  const double tick = static_cast<double>(sysconf(_SC_CLK_TCK));
  while (dirent* e = readdir(d)) {
    char* end = nullptr;
    long pid = std::strtol(e->d_name, &end, 10);
    if (!end || *end || pid <= 0) continue;
    std::ifstream in(std::string("/proc/") + e->d_name + "/stat");
    std::string stat((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    size_t close = stat.rfind(')');
    if (close == std::string::npos) continue;
    std::istringstream rest(stat.substr(close + 2));
    std::vector<std::string> f;
    for (std::string field; rest >> field;) f.push_back(field);
    if (f.size() < 13) continue;  // from the state: ppid is f[1], utime f[11], stime f[12]
    parent[pid] = std::stoi(f[1]);
    cpu[pid] = (std::stod(f[11]) + std::stod(f[12])) * 1e3 / tick;
  }
  closedir(d);
  double total = 0;
  for (const auto& [pid, ms] : cpu) {
    for (pid_t p = pid; p > 1; p = parent.count(p) ? parent[p] : 0) {
      if (p == root) {
        total += ms;
        break;
      }
    }
  }
  return total;
}

bool hasPid(Display* dpy, Window w, Atom pidAtom, pid_t pid) {
  Atom type;
  int format;
  unsigned long n, after;
  unsigned char* data = nullptr;
  bool match = false;
  if (XGetWindowProperty(dpy, w, pidAtom, 0, 1, False, XA_CARDINAL, &type, &format, &n, &after, &data) == Success &&
      data && n == 1 && format == 32) {
    match = static_cast<pid_t>(*reinterpret_cast<unsigned long*>(data)) == pid;
  }
  if (data) XFree(data);
  return match;
}

// The largest viewable top-level window of the program (GTK sets _NET_WM_PID).
Window findWindow(Display* dpy, pid_t pid) {
  Atom pidAtom = XInternAtom(dpy, "_NET_WM_PID", True);
  if (pidAtom == None) return None;
  Window root = DefaultRootWindow(dpy), parent, *children = nullptr;
  unsigned n = 0;
  if (!XQueryTree(dpy, root, &root, &parent, &children, &n)) return None;
  Window best = None;
  long bestArea = 0;
  for (unsigned i = 0; i < n; ++i) {
    XWindowAttributes a;
    if (!XGetWindowAttributes(dpy, children[i], &a) || a.map_state != IsViewable) continue;
    if (!hasPid(dpy, children[i], pidAtom, pid)) continue;
    long area = static_cast<long>(a.width) * a.height;
    if (area > bestArea) {
      bestArea = area;
      best = children[i];
    }
  }
  if (children) XFree(children);
  return best;
}

// Grabs a window's contents, through a shared-memory image when the server offers one.
class Grabber {
 public:
  Grabber(Display* dpy, Window w) : dpy_(dpy), win_(w) {}
  ~Grabber() { release(); }

  // The current contents, or null; valid until the next call.
  XImage* grab() {
    XWindowAttributes a;
    if (!XGetWindowAttributes(dpy_, win_, &a) || a.map_state != IsViewable) return nullptr;
    if (!img_ || img_->width != a.width || img_->height != a.height) {
      release();
      if (XShmQueryExtension(dpy_)) {
        img_ = XShmCreateImage(dpy_, a.visual, a.depth, ZPixmap, nullptr, &shm_, a.width, a.height);
        if (img_) {
          shm_.shmid = shmget(IPC_PRIVATE, static_cast<size_t>(img_->bytes_per_line) * img_->height, IPC_CREAT | 0600);
          shm_.shmaddr = img_->data = static_cast<char*>(shmat(shm_.shmid, nullptr, 0));
          shm_.readOnly = False;
          XShmAttach(dpy_, &shm_);
          XSync(dpy_, False);
          shmctl(shm_.shmid, IPC_RMID, nullptr);  // gone once both sides detach
          shared_ = true;
        }
      }
    }
    if (shared_) return XShmGetImage(dpy_, win_, img_, 0, 0, AllPlanes) ? img_ : nullptr;
    if (img_) XDestroyImage(img_);
    img_ = XGetImage(dpy_, win_, 0, 0, a.width, a.height, AllPlanes, ZPixmap);
    return img_;
  }

 private:
  void release() {
    if (!img_) return;
    if (shared_) {
      XShmDetach(dpy_, &shm_);
      XSync(dpy_, False);
      img_->data = nullptr;
      XDestroyImage(img_);
      shmdt(shm_.shmaddr);
    } else {
      XDestroyImage(img_);
    }
    img_ = nullptr;
    shared_ = false;
  }

  Display* dpy_;
  Window win_;
  XImage* img_ = nullptr;
  XShmSegmentInfo shm_{};
  bool shared_ = false;
};

uint32_t pixel(XImage* img, int x, int y) {
  if (img->bits_per_pixel == 32 && img->byte_order == LSBFirst)
    return reinterpret_cast<const uint32_t*>(img->data + static_cast<long>(y) * img->bytes_per_line)[x];
  return static_cast<uint32_t>(XGetPixel(img, x, y));
}

long textPixels(XImage* img) {
  long n = 0;
  for (int y = 0; y < img->height; ++y)
    for (int x = 0; x < img->width; ++x) n += isText(pixel(img, x, y));
  return n;
}

void savePPM(XImage* img, const char* path) {
  FILE* f = std::fopen(path, "wb");
  if (!f) return;
  std::fprintf(f, "P6\n%d %d\n255\n", img->width, img->height);
  for (int y = 0; y < img->height; ++y) {
    for (int x = 0; x < img->width; ++x) {
      uint32_t p = pixel(img, x, y);
      unsigned char rgb[3] = {static_cast<unsigned char>(p >> 16), static_cast<unsigned char>(p >> 8),
                              static_cast<unsigned char>(p)};
      std::fwrite(rgb, 1, 3, f);
    }
  }
  std::fclose(f);
}

int usage() {
  std::fprintf(stderr, "usage: window_probe [--timeout SECONDS] [--save FILE.ppm] -- PROGRAM [ARGS...]\n");
  return 2;
}

}  // namespace

int main(int argc, char** argv) {
  double timeoutS = 60;
  const char* savePath = nullptr;
  int i = 1;
  for (; i < argc; ++i) {
    if (!std::strcmp(argv[i], "--timeout") && i + 1 < argc) {
      timeoutS = std::atof(argv[++i]);
    } else if (!std::strcmp(argv[i], "--save") && i + 1 < argc) {
      savePath = argv[++i];
    } else if (!std::strcmp(argv[i], "--")) {
      ++i;
      break;
    } else {
      return usage();
    }
  }
  if (i >= argc) return usage();
  Display* dpy = XOpenDisplay(nullptr);
  if (!dpy) {
    std::fprintf(stderr, "window_probe: cannot open the display\n");
    return 1;
  }
  int damageEvent = 0, damageError = 0;
  if (!XDamageQueryExtension(dpy, &damageEvent, &damageError)) {
    std::fprintf(stderr, "window_probe: the X server has no DAMAGE extension\n");
    return 1;
  }
  XSetErrorHandler(xError);
  struct sigaction sa {};
  sa.sa_handler = onSignal;
  sigaction(SIGTERM, &sa, nullptr);
  sigaction(SIGINT, &sa, nullptr);
  // New top-level windows show up as CreateNotify and MapNotify on the root.
  XSelectInput(dpy, DefaultRootWindow(dpy), SubstructureNotifyMask);
  XSync(dpy, False);

  double start = nowMs();
  pid_t child = fork();
  if (child == 0) {
    execvp(argv[i], argv + i);
    std::perror("window_probe: exec");
    _exit(127);
  }
  if (child < 0) {
    std::perror("window_probe: fork");
    return 1;
  }

  Window win = None;
  Damage damage = 0;
  std::unique_ptr<Grabber> grabber;
  bool found = false, damaged = false, exited = false;
  double lastGrab = 0;
  int status = 0;
  while (!stopSignal) {
    if (waitpid(child, &status, WNOHANG) == child) {
      exited = true;
      break;
    }
    if (!found && nowMs() - start > timeoutS * 1e3) {
      std::printf("first-frame-ms timeout\n");
      std::fflush(stdout);
      kill(child, SIGTERM);
      break;
    }
    while (XPending(dpy)) {
      XEvent e;
      XNextEvent(dpy, &e);
      if (e.type == damageEvent + XDamageNotify || e.type == MapNotify) damaged = true;
    }
    if (!found && win == None && damaged) {
      win = findWindow(dpy, child);
      if (win != None) {
        damage = XDamageCreate(dpy, win, XDamageReportNonEmpty);
        grabber = std::make_unique<Grabber>(dpy, win);
      }
    }
    double now = nowMs();
    if (!found && grabber && now - lastGrab >= kGrabGapMs && (damaged || now - lastGrab >= kRecheckMs)) {
      damaged = false;
      lastGrab = now;
      XDamageSubtract(dpy, damage, None, None);
      XImage* img = grabber->grab();
      if (img && textPixels(img) >= kTextPixels) {
        found = true;
        std::printf("first-frame-ms %.0f\nfirst-frame-cpu-ms %.0f\n", nowMs() - start, treeCpuMs(child));
        std::fflush(stdout);
        if (savePath) savePPM(img, savePath);
        XDamageDestroy(dpy, damage);
        grabber.reset();
      }
    }
    XFlush(dpy);
    pollfd fd{ConnectionNumber(dpy), POLLIN, 0};
    poll(&fd, 1, found ? 200 : static_cast<int>(kGrabGapMs / 2));
  }
  if (!exited) {
    if (stopSignal) kill(child, stopSignal);
    while (waitpid(child, &status, 0) < 0 && errno == EINTR) {
    }
  }
  XCloseDisplay(dpy);
  if (WIFEXITED(status)) return WEXITSTATUS(status);
  return 128 + (WIFSIGNALED(status) ? WTERMSIG(status) : 0);
}
