// The notification area on a desktop session bus: balloons read back from a real
// notification server (dunst, started by run_with_desktop.sh), the icon as a status notifier
// item seen by a watcher stood up here; and the stderr line where there is no bus.
#include "os/notify_area.h"
#include "sd_bus.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <string>
#include <sys/wait.h>
#include <thread>
#include <vector>

namespace {

using os::posix::SdBus;
using os::posix::SdMessage;
using namespace std::chrono_literals;

// Both conditions are required: the variable must be exactly "1", and SdBus() must return
// non-null. A flag set without a usable bus library still counts as no desktop.
bool OnDesktop() {
    const char* flag = std::getenv("VELARV_DESKTOP_TEST");
    return flag && std::strcmp(flag, "1") == 0 && SdBus();
}

// Polls every 10 ms. Returns true as soon as the condition holds and false once 5 s have passed
// without it.
template <typename Condition> bool WaitFor(Condition condition) {
    const auto end = std::chrono::steady_clock::now() + 5s;
    while (!condition()) {
        if (std::chrono::steady_clock::now() > end)
            return false;
        std::this_thread::sleep_for(10ms);
    }
    return true;
}

os::NotifyIconRecord Icon(os::NativeHandle window, const char* tip) {
    os::NotifyIconRecord record;
    record.size = os::NotifyIconRecordSize(os::NotifyIconLayout::Version2);
    record.window = window;
    record.flags = os::kNifMessage | os::kNifIcon | os::kNifTip;
    record.timeout = 10000;
    // snprintf truncates the tip to the field and always ends it with a null.
    std::snprintf(record.tip, sizeof record.tip, "%s", tip);
    return record;
}

// Adding kNifInfo makes the record carry a balloon. In these tests, kind 1 and 2 come out at
// normal urgency and 3 at critical.
void SetBalloon(os::NotifyIconRecord& record, const char* title, const char* text,
                std::uint32_t kind) {
    record.flags |= os::kNifInfo;
    std::snprintf(record.infoTitle, sizeof record.infoTitle, "%s", title);
    std::snprintf(record.info, sizeof record.info, "%s", text);
    record.infoFlags = kind;
}

struct Notification {
    std::string id, urgency, icon, summary, body;
};

// Everything dunst has shown so far (closing what is still open).
std::vector<Notification> History() {
    // The history script prints records ended by byte 0x1E, with fields split by 0x1F. For example
    // "7\x1furgency-normal\x1f\x1fT\x1fB\x1e" yields one entry with id 7 and an empty icon.
    // Entries without exactly five fields, and any text after the last 0x1E, are dropped.
    std::vector<Notification> all;
    FILE* pipe = ::popen("python3 " VELARV_DUNST_HISTORY, "r");
    if (!pipe)
        return all;
    std::string out;
    char buffer[4096];
    for (std::size_t n; (n = std::fread(buffer, 1, sizeof buffer, pipe)) > 0;)
        out.append(buffer, n);
    // A failing pclose is reported, but whatever was read is still parsed and returned.
    EXPECT_EQ(::pclose(pipe), 0) << "dunstctl history failed";
    std::size_t start = 0;
    for (std::size_t end; (end = out.find('\x1e', start)) != std::string::npos; start = end + 1) {
        std::vector<std::string> fields;
        const std::string entry = out.substr(start, end - start);
        std::size_t from = 0;
        for (std::size_t at; (at = entry.find('\x1f', from)) != std::string::npos; from = at + 1)
            fields.push_back(entry.substr(from, at - from));
        fields.push_back(entry.substr(from));
        if (fields.size() == 5)
            all.push_back({fields[0], fields[1], fields[2], fields[3], fields[4]});
    }
    return all;
}

// The history holds every notification shown so far in the session, so each test uses its own
// summaries to keep the counts exact.
std::vector<Notification> WithSummary(const std::string& summary) {
    std::vector<Notification> found;
    for (const Notification& n : History())
        if (n.summary == summary)
            found.push_back(n);
    return found;
}

// Calls ShellNotifyIcon and returns what it wrote to stderr.
std::string StderrOf(os::NotifyIconCommand command, const os::NotifyIconRecord& record, bool& ok) {
    // Whatever ShellNotifyIcon writes to stderr during the call is captured and returned. Success
    // comes back through `ok`.
    testing::internal::CaptureStderr();
    ok = os::ShellNotifyIcon(command, record);
    return testing::internal::GetCapturedStderr();
}

class DesktopSession : public testing::Test {
protected:
    void SetUp() override {
        if (!OnDesktop())
            GTEST_SKIP() << "needs run_with_desktop.sh (a session bus with dunst)";
    }
};

struct KindCase {
    std::uint32_t kind;
    const char* urgency;
};

TEST_F(DesktopSession, BalloonsArriveWithTitleTextAndUrgencyByKind) {
    const KindCase cases[] = {
        {1, "urgency-normal"}, {2, "urgency-normal"}, {3, "urgency-critical"}};
    // Incremented before each use, so the three kinds get the separate icons 0x7101 to 0x7103.
    os::NativeHandle window = 0x7100;
    for (const KindCase& c : cases) {
        SCOPED_TRACE(c.kind);
        const std::string title = "Kind " + std::to_string(c.kind);
        os::NotifyIconRecord record = Icon(++window, "Vela RV");
        SetBalloon(record, title.c_str(), "Line one\nline two", c.kind);
        bool ok = false;
        const std::string err = StderrOf(os::NotifyIconCommand::Add, record, ok);
        EXPECT_TRUE(ok);
        EXPECT_EQ(err.find("velarv tray"), std::string::npos) << "delivered, yet on stderr";
        // The icon is deleted before the history is read, and each title must appear exactly once.
        EXPECT_TRUE(os::ShellNotifyIcon(os::NotifyIconCommand::Delete, record));
        const std::vector<Notification> found = WithSummary(title);
        ASSERT_EQ(found.size(), 1u);
        EXPECT_EQ(found[0].body, "Line one\nline two");
        EXPECT_EQ(found[0].urgency, c.urgency);
    }
}

TEST_F(DesktopSession, ModifiedBalloonReplacesTheEarlierOneAndDeleteStartsAfresh) {
    // Modify with a new balloon replaces "first" with "second". The other icon's balloon under the
    // same summary remains a notification of its own.
    os::NotifyIconRecord record = Icon(0x7200, "Vela RV");
    SetBalloon(record, "Replaced", "first", 3);
    ASSERT_TRUE(os::ShellNotifyIcon(os::NotifyIconCommand::Add, record));
    SetBalloon(record, "Replaced", "second", 3);
    ASSERT_TRUE(os::ShellNotifyIcon(os::NotifyIconCommand::Modify, record));
    // Another icon's balloon stays apart.
    os::NotifyIconRecord other = Icon(0x7204, "Vela RV");
    SetBalloon(other, "Replaced", "other icon", 3);
    ASSERT_TRUE(os::ShellNotifyIcon(os::NotifyIconCommand::Add, other));
    ASSERT_TRUE(os::ShellNotifyIcon(os::NotifyIconCommand::Delete, other));

    // A modify without a balloon shows nothing; after a delete the icon's next balloon is a
    // new notification, even while the earlier one is still on the screen.
    record.flags &= ~os::kNifInfo;
    ASSERT_TRUE(os::ShellNotifyIcon(os::NotifyIconCommand::Modify, record));
    ASSERT_TRUE(os::ShellNotifyIcon(os::NotifyIconCommand::Delete, record));
    SetBalloon(record, "Replaced", "third", 3);
    ASSERT_TRUE(os::ShellNotifyIcon(os::NotifyIconCommand::Add, record));
    ASSERT_TRUE(os::ShellNotifyIcon(os::NotifyIconCommand::Delete, record));

    std::vector<std::string> bodies;
    for (const Notification& n : WithSummary("Replaced"))
        bodies.push_back(n.body);
    // Sorted so the check does not depend on the order in which the history lists entries.
    std::sort(bodies.begin(), bodies.end());
    EXPECT_EQ(bodies, (std::vector<std::string>{"other icon", "second", "third"}));
}

TEST_F(DesktopSession, StderrSwitchWritesTheLineAsWell) {
    ::setenv("VELARV_TRAY_STDERR", "1", 1);
    os::NotifyIconRecord record = Icon(0x7300, "Vela RV");
    SetBalloon(record, "Switched", "to stderr too", 1);
    bool ok = false;
    const std::string err = StderrOf(os::NotifyIconCommand::Add, record, ok);
    ::unsetenv("VELARV_TRAY_STDERR");
    EXPECT_TRUE(ok);
    EXPECT_NE(err.find("velarv tray (add): balloon \"Switched\": to stderr too"), std::string::npos)
        << err;
    EXPECT_TRUE(os::ShellNotifyIcon(os::NotifyIconCommand::Delete, record));
    // With the switch set, the line goes to stderr and the notification is still delivered exactly
    // once.
    EXPECT_EQ(WithSummary("Switched").size(), 1u);
}

// The item's tooltip title as a host reads it; "<error>" when the item does not answer.
std::string ToolTipOf(sd_bus* bus, const std::string& service) {
    // Properties.Get on ToolTip returns a variant that holds a struct of icon name, pixmap array,
    // title and text. The chain enters the variant and the struct, reads the icon name, and enters
    // and leaves the pixmap array to skip it, then reads title and text. The first failing step
    // leaves "<error>". title points into the reply, so it is copied into result inside the block.
    const auto& api = *SdBus();
    std::string result = "<error>";
    {
        SdMessage call;
        SdMessage reply;
        sd_bus_error error{};
        const char* icon = nullptr;
        const char* title = nullptr;
        const char* text = nullptr;
        if (api.newMethodCall(bus, &call.message, service.c_str(), "/StatusNotifierItem",
                              "org.freedesktop.DBus.Properties", "Get") >= 0 &&
            api.append(call.message, "ss", "org.kde.StatusNotifierItem", "ToolTip") >= 0 &&
            api.call(bus, call.message, 2000000, &error, &reply.message) >= 0 &&
            api.enterContainer(reply.message, 'v', "(sa(iiay)ss)") > 0 &&
            api.enterContainer(reply.message, 'r', "sa(iiay)ss") > 0 &&
            api.read(reply.message, "s", &icon) >= 0 &&
            api.enterContainer(reply.message, 'a', "(iiay)") > 0 &&
            api.exitContainer(reply.message) >= 0 &&
            api.read(reply.message, "ss", &title, &text) >= 0)
            result = title;
        // The error is freed on every path, whether the call failed or not.
        api.errorFree(&error);
    }
    return result;
}

// Opens a user-bus connection of its own for each query. "<no bus>" is kept apart from an item
// that does not answer.
std::string ToolTipOf(const std::string& service) {
    sd_bus* bus = nullptr;
    if (SdBus()->openUser(&bus) < 0)
        return "<no bus>";
    const std::string result = ToolTipOf(bus, service);
    SdBus()->flushCloseUnref(bus);
    return result;
}

// org.kde.StatusNotifierWatcher on a connection of its own, served by its own thread.
class Watcher {
public:
    // The && chain stops at the first failing step, leaving m_ok false, but the thread is started
    // either way. Each turn of the loop drains every pending message, then reads queued tooltips,
    // then waits for more. m_stop is checked only between waits.
    Watcher() {
        const auto& api = *SdBus();
        m_ok = api.openUser(&m_bus) >= 0 &&
               api.addObject(m_bus, nullptr, "/StatusNotifierWatcher", OnCall, this) >= 0 &&
               api.matchSignal(m_bus, nullptr, "org.freedesktop.DBus", "/org/freedesktop/DBus",
                               "org.freedesktop.DBus", "NameOwnerChanged", OnOwner, this) >= 0 &&
               api.matchSignal(m_bus, nullptr, nullptr, "/StatusNotifierItem",
                               "org.kde.StatusNotifierItem", "NewToolTip", OnToolTip, this) >= 0 &&
               api.requestName(m_bus, "org.kde.StatusNotifierWatcher", 0) >= 0;
        m_thread = std::thread([this] {
            while (!m_stop) {
                while (SdBus()->process(m_bus, nullptr) > 0) {
                }
                ReadToolTips();
                SdBus()->wait(m_bus, 20000);
            }
        });
    }
    // The thread is joined before the connection is closed, because it uses m_bus until it stops.
    ~Watcher() {
        m_stop = true;
        m_thread.join();
        SdBus()->flushCloseUnref(m_bus);
    }
    bool Ok() const { return m_ok; }
    // The getters return copies taken under the lock, so the test thread can read while the
    // watcher thread appends.
    std::vector<std::string> Registered() {
        std::lock_guard<std::mutex> guard(m_lock);
        return m_registered;
    }
    std::vector<std::string> Gone() {
        std::lock_guard<std::mutex> guard(m_lock);
        return m_gone;
    }
    // m_toolTips is atomic, so it is read without the lock.
    int ToolTipSignals() const { return m_toolTips; }
    // The tooltips read from the items: at registration and after each NewToolTip.
    std::vector<std::string> ToolTips() {
        std::lock_guard<std::mutex> guard(m_lock);
        return m_tips;
    }

private:
    // A host asks for the tooltip once its registration call has been answered.
    void ReadToolTips() {
        // swap takes the pending services and leaves m_ask empty. The blocking Get calls then run
        // without the lock, so the getters are not held up. Running after process() means the
        // registration reply has already been sent.
        std::vector<std::string> ask;
        {
            std::lock_guard<std::mutex> guard(m_lock);
            ask.swap(m_ask);
        }
        for (const std::string& service : ask) {
            const std::string tip = ToolTipOf(m_bus, service);
            std::lock_guard<std::mutex> guard(m_lock);
            m_tips.push_back(tip);
        }
    }

    // Any call other than RegisterStatusNotifierItem with a readable string returns 0 without a
    // reply. A registered name is both recorded and queued for a tooltip read, and the empty reply
    // answers the item's call.
    static int OnCall(sd_bus_message* m, void* self, sd_bus_error*) {
        const auto& api = *SdBus();
        const char* name = nullptr;
        if (api.isMethodCall(m, "org.kde.StatusNotifierWatcher", "RegisterStatusNotifierItem") <=
                0 ||
            api.read(m, "s", &name) < 0)
            return 0;
        auto& watcher = *static_cast<Watcher*>(self);
        {
            std::lock_guard<std::mutex> guard(watcher.m_lock);
            watcher.m_registered.push_back(name);
            watcher.m_ask.push_back(name);
        }
        return api.replyMethodReturn(m, "");
    }
    // NameOwnerChanged carries name, old owner and new owner. An empty new owner means the name
    // was released. Every released name on the bus is recorded, so tests search for their item.
    static int OnOwner(sd_bus_message* m, void* self, sd_bus_error*) {
        const char* name = nullptr;
        const char* before = nullptr;
        const char* after = nullptr;
        if (SdBus()->read(m, "sss", &name, &before, &after) >= 0 && *after == '\0') {
            auto& watcher = *static_cast<Watcher*>(self);
            std::lock_guard<std::mutex> guard(watcher.m_lock);
            watcher.m_gone.push_back(name);
        }
        return 0;
    }
    // The sender is the item connection's unique name, and ToolTipOf queries it just like the
    // registered name.
    static int OnToolTip(sd_bus_message* m, void* self, sd_bus_error*) {
        auto& watcher = *static_cast<Watcher*>(self);
        ++watcher.m_toolTips;
        std::lock_guard<std::mutex> guard(watcher.m_lock);
        watcher.m_ask.push_back(SdBus()->getSender(m));
        return 0;
    }

    sd_bus* m_bus = nullptr;
    bool m_ok = false;
    std::atomic<bool> m_stop{false};
    std::atomic<int> m_toolTips{0};
    std::mutex m_lock;
    std::vector<std::string> m_registered;
    std::vector<std::string> m_gone;
    // Services whose tooltip is still to be read. OnCall and OnToolTip fill it, and ReadToolTips
    // drains it.
    std::vector<std::string> m_ask;
    std::vector<std::string> m_tips;
    std::thread m_thread;
};

TEST_F(DesktopSession, WithoutAWatcherTheIconCallsStillSucceed) {
    os::NotifyIconRecord record = Icon(0x7400, "Vela RV");
    EXPECT_TRUE(os::ShellNotifyIcon(os::NotifyIconCommand::Add, record));
    std::snprintf(record.tip, sizeof record.tip, "changed");
    EXPECT_TRUE(os::ShellNotifyIcon(os::NotifyIconCommand::Modify, record));
    EXPECT_TRUE(os::ShellNotifyIcon(os::NotifyIconCommand::Delete, record));
    // A second delete of the same icon fails because the icon no longer exists.
    EXPECT_FALSE(os::ShellNotifyIcon(os::NotifyIconCommand::Delete, record));
}

TEST_F(DesktopSession, WatcherSeesTheItemAppearChangeItsTooltipAndGo) {
    Watcher watcher;
    ASSERT_TRUE(watcher.Ok());
    os::NotifyIconRecord record = Icon(0x7500, "Vela RV");
    ASSERT_TRUE(os::ShellNotifyIcon(os::NotifyIconCommand::Add, record));
    ASSERT_TRUE(WaitFor([&] { return watcher.Registered().size() == 1; }));
    const std::string item = watcher.Registered()[0];
    EXPECT_EQ(item.rfind("org.kde.StatusNotifierItem-", 0), 0u) << item;
    // Read from the test's own connection, apart from the watcher's read.
    EXPECT_EQ(ToolTipOf(item), "Vela RV");
    // The watcher reads the tip after answering the registration, on its own thread.
    ASSERT_TRUE(WaitFor([&] { return watcher.ToolTips().size() == 1; }));

    std::snprintf(record.tip, sizeof record.tip, "CAN frame delay");
    ASSERT_TRUE(os::ShellNotifyIcon(os::NotifyIconCommand::Modify, record));
    // The modify with a new tip emits exactly one NewToolTip. The repeated modify below emits
    // none, which the count of 1 confirms at the end.
    EXPECT_TRUE(WaitFor([&] { return watcher.ToolTipSignals() == 1; }));
    EXPECT_EQ(ToolTipOf(item), "CAN frame delay");
    // The same tip again is no change.
    ASSERT_TRUE(os::ShellNotifyIcon(os::NotifyIconCommand::Modify, record));

    ASSERT_TRUE(os::ShellNotifyIcon(os::NotifyIconCommand::Delete, record));
    EXPECT_TRUE(WaitFor([&] {
        const std::vector<std::string> gone = watcher.Gone();
        return std::find(gone.begin(), gone.end(), item) != gone.end();
    }));
    // Once the item's name is gone, the Get call fails.
    EXPECT_EQ(ToolTipOf(item), "<error>");
    EXPECT_EQ(watcher.ToolTipSignals(), 1);
    EXPECT_EQ(watcher.Registered().size(), 1u);
    // One tip is read at registration and one after the single NewToolTip signal.
    EXPECT_EQ(watcher.ToolTips(), (std::vector<std::string>{"Vela RV", "CAN frame delay"}));
}

// Run by ctest with no session bus to reach, and with a bus that has no notification
// service: the balloon is the stderr line of old.
TEST(NoSessionBus, BalloonGoesToStderr) {
    // Runs only off the desktop: with no session bus, or with a bus that has no notification
    // service.
    if (OnDesktop())
        GTEST_SKIP() << "a session bus is there";
    os::NotifyIconRecord record = Icon(0x7600, "Vela RV");
    SetBalloon(record, "Vela RV", "Device removed", 3);
    bool ok = false;
    const auto start = std::chrono::steady_clock::now();
    std::string err = StderrOf(os::NotifyIconCommand::Add, record, ok);
    EXPECT_TRUE(ok);
    // The whole output must be exactly this one line, including its newline.
    EXPECT_EQ(err, "velarv tray (add): balloon \"Vela RV\": Device removed\n");
    // With kNifInfo cleared, the modify carries no balloon and so writes nothing.
    record.flags &= ~os::kNifInfo;
    err = StderrOf(os::NotifyIconCommand::Modify, record, ok);
    EXPECT_TRUE(ok);
    EXPECT_EQ(err, "");
    EXPECT_TRUE(os::ShellNotifyIcon(os::NotifyIconCommand::Delete, record));
    // Two seconds bound the time for all three calls together.
    EXPECT_LT(std::chrono::steady_clock::now() - start, 2s) << "no bus must cost no waiting";
}

// The built libraries in host programs, against a velarv-sim daemon, on the test's desktop.
class DesktopDevices : public DesktopSession {
protected:
    // GTEST_SKIP in the base SetUp only returns from that function, so IsSkipped stops the rest
    // here. The setup copies the libraries and firmware into a fresh folder. It writes a registry
    // file pointing at those copies and exports its path and the simulator's socket. It then
    // starts the simulator in the background and waits for its socket.
    void SetUp() override {
        DesktopSession::SetUp();
        if (IsSkipped())
            return;
        // mkdtemp rewrites the XXXXXX in place, so the template must be a writable array.
        char folder[] = "/tmp/velarv-desktop-XXXXXX";
        ASSERT_NE(::mkdtemp(folder), nullptr);
        m_dir = folder;
        m_bus = "unix:" + m_dir + "/sim.sock";
        ASSERT_EQ(Shell("cp '" VELARV_DRIVER_LIB "' '" VELARV_PASSTHRU_LIB "' '" VELARV_FIRMWARE_DIR
                        "/vmrvcl21.h86' '" VELARV_FIRMWARE_DIR "/rvpt0105.bin' '" +
                        m_dir + "/'"),
                  0);
        std::FILE* reg = std::fopen((m_dir + "/velarv.reg").c_str(), "w");
        ASSERT_NE(reg, nullptr);
        std::fprintf(reg,
                     "Windows Registry Editor Version 5.00\n\n"
                     "[HKEY_LOCAL_MACHINE\\Software\\Norda Velmar GmbH\\Tarnic\\Interfaces\\"
                     "TNN4vmrv]\n\"Dll\"=\"%s/libTnVelaRV.so\"\n\n"
                     "[HKEY_LOCAL_MACHINE\\Software\\Norda Velmar GmbH\\J2534\\VelaRV]\n\n"
                     "[HKEY_LOCAL_MACHINE\\Software\\Norda Velmar GmbH\\J2534\\VelaRV\\"
                     "Parameter]\n\"Firmware\"=\"%s/rvpt0105.bin\"\n\"BC\"=\"500000\"\n"
                     "\"USB Device\"=dword:00000009\n",
                     m_dir.c_str(), m_dir.c_str());
        std::fclose(reg);
        ::setenv("VELARV_REGISTRY", (m_dir + "/velarv.reg").c_str(), 1);
        ::setenv("VELARV_DEVICE_BUS", m_bus.c_str(), 1);
        // The trailing & returns at once, and $! saves the simulator's PID for TearDown.
        ASSERT_EQ(Shell("'" VELARV_SIM_FILE "' serve --socket '" + m_dir +
                        "/sim.sock' --device pid=0x09,serial=000512 >'" + m_dir +
                        "/sim.log' 2>&1 & echo $! >'" + m_dir + "/sim.pid'"),
                  0);
        // test -S succeeds only once the simulator has created its socket.
        ASSERT_TRUE(WaitFor([&] { return Shell("test -S '" + m_dir + "/sim.sock'") == 0; }));
    }
    void TearDown() override {
        // m_dir is empty when SetUp skipped or failed before mkdtemp, and then there is nothing to
        // stop or remove.
        if (!m_dir.empty()) {
            Shell("kill $(cat '" + m_dir + "/sim.pid') 2>/dev/null; rm -rf '" + m_dir + "'");
            ::unsetenv("VELARV_REGISTRY");
            ::unsetenv("VELARV_DEVICE_BUS");
        }
    }
    // Returns the command's exit code, or -1 when the shell did not exit normally.
    static int Shell(const std::string& command) {
        const int status = std::system(command.c_str());
        return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    }
    std::string Sim(const std::string& arguments) const {
        return "'" VELARV_SIM_FILE "' " + arguments;
    }

    std::string m_dir;
    std::string m_bus;
};

TEST_F(DesktopDevices, DriverSessionShowsItsIconAndTheCanDelayTip) {
    Watcher watcher;
    ASSERT_TRUE(watcher.Ok());
    const std::string open = "1e000200" + std::string(52, '0');
    const std::string control = Sim("control --address " + m_bus + " 000512 can-delay=1500");
    ASSERT_EQ(Shell("'" VELARV_HOST_FILE "' --lib '" + m_dir +
                    "/libTnVelaRV.so' --settle 400 --wait 500 " + open + " \"@run:" + control +
                    "\" @read:1000 030004 >'" + m_dir + "/host.log' 2>&1"),
              0)
        << "velarv-host failed";
    // velarv-host has already exited here, so exactly one registration must have happened.
    ASSERT_EQ(watcher.Registered().size(), 1u);
    EXPECT_TRUE(WaitFor([&] { return !watcher.Gone().empty(); })) << "the close removes it";
    const std::vector<std::string> tips = watcher.ToolTips();
    // The first tip is read at registration and the second after the can-delay change.
    ASSERT_GE(tips.size(), 2u);
    EXPECT_EQ(tips[0], "Vela RV");
    EXPECT_EQ(tips[1], "Vela RV (CAN Frame delay 1500us)");
}

TEST_F(DesktopDevices, PassThruRemovalArrivesAsACriticalNotification) {
    // Plugs in a second device, serial 000513, which the passthru tool then opens and sees
    // unplugged.
    ASSERT_EQ(Shell(Sim("plug --address " + m_bus + " pid=0x09,serial=000513 >/dev/null")), 0);
    const std::string unplug = Sim("unplug --address " + m_bus + " 000513");
    ASSERT_EQ(Shell("'" VELARV_PASSTHRU_TOOL "' --lib '" + m_dir +
                    "/libllusbrv.so' --key 'Software\\Norda Velmar GmbH\\J2534\\VelaRV' "
                    "--serial 513 --write a0a1a2a3 --expect a0a1a2a3 --run \"" +
                    unplug + "\" --sleep 500 --expect-gone >'" + m_dir + "/pt.log' 2>&1"),
              0)
        << "velarv-passthru failed";
    // Exactly one notification with this summary must exist, at critical urgency, and its body
    // only has to begin with the removal sentence.
    const std::vector<Notification> found = WithSummary("Error: Vela  RV  -  Serial Number 000513");
    ASSERT_EQ(found.size(), 1u);
    EXPECT_EQ(found[0].body.rfind("The Passthru-Device was removed respectively powerd off", 0), 0u)
        << found[0].body;
    EXPECT_EQ(found[0].urgency, "urgency-critical");
}

} // namespace
