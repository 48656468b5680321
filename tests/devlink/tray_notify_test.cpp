/*
 * Tests CTrayNotify's tray icon and device-change handling without a real shell. TrayTest installs
 * an observer that records every command and icon record the notifier hands to the shell, and can
 * override the shell version, which decides the balloon level and how long tips are.
 * TrayChangeTest also installs a ChangeBus as the system device bus, so tests can count
 * subscriptions and fire interface or handle removals. Callbacks arrive on another thread, so
 * Received counts them under a lock and lets a test wait for them. Each test calls Create before
 * Show, SetTip or SetDeviceCallback, and ends with Show(0) or Destroy.
 */
#include "change_bus.h"
#include "devlink/tray_notify.h"

#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <cstring>
#include <mutex>
#include <string>
#include <vector>

namespace {

// One request seen by the observer: the command, a copy of the record at the moment of the call,
// and whether the shell accepted it.
struct ShellCall {
    os::NotifyIconCommand command;
    os::NotifyIconRecord record;
    bool ok;
};

// Records what the notifier hands to the shell, and sets the shell version.
class TrayTest : public ::testing::Test {
protected:
    // The observer stores every call under m_lock; Calls and ClearCalls take the same lock.
    void SetUp() override {
        os::SetNotifyIconObserver(
            [this](os::NotifyIconCommand command, const os::NotifyIconRecord& record, bool ok) {
                std::lock_guard<std::mutex> guard(m_lock);
                m_calls.push_back({command, record, ok});
            });
    }
    // All three global settings are undone so the next test starts with no observer, the real
    // shell version and no device bus.
    void TearDown() override {
        os::SetNotifyIconObserver(nullptr);
        os::ClearShellVersionOverride();
        os::SetSystemDeviceBus(nullptr);
    }
    // Returns a copy, so the caller can inspect it without holding the lock while the notifier
    // keeps reporting.
    std::vector<ShellCall> Calls() {
        std::lock_guard<std::mutex> guard(m_lock);
        return m_calls;
    }
    void ClearCalls() {
        std::lock_guard<std::mutex> guard(m_lock);
        m_calls.clear();
    }

    std::mutex m_lock;
    std::vector<ShellCall> m_calls;
};

// Counts callback calls and remembers the last record's device type.
struct Received {
    std::mutex lock;
    std::condition_variable changed;
    int calls = 0;
    std::uint32_t lastEvent = 0;
    std::uint32_t lastType = 0;

    // The callback counts the call, keeps the event code, copies four bytes at offset 4 of the
    // record (the field the tests compare with the kDbtDevTyp constants) and always returns 1.
    CTrayNotify::DeviceCallback Callback() {
        return [this](std::uint32_t eventCode, const void* record) -> std::uint32_t {
            std::lock_guard<std::mutex> guard(lock);
            ++calls;
            lastEvent = eventCode;
            if (record)
                std::memcpy(&lastType, static_cast<const std::uint8_t*>(record) + 4, 4);
            // Wakes any WaitFor so it can recheck the count.
            changed.notify_all();
            return 1;
        };
    }
    // Waits at most five seconds and returns false on timeout, so an ASSERT_TRUE fails instead of
    // the test hanging.
    bool WaitFor(int count) {
        std::unique_lock<std::mutex> guard(lock);
        return changed.wait_for(guard, std::chrono::seconds(5), [&] { return calls >= count; });
    }
    int Calls() {
        std::lock_guard<std::mutex> guard(lock);
        return calls;
    }
};

// Two distinct interface classes, so each notifier's registration can be told apart on the bus.
const os::Guid kClassA = {0x11111111, 0x1111, 0x1111, {1, 1, 1, 1, 1, 1, 1, 1}};
const os::Guid kClassB = {0x22222222, 0x2222, 0x2222, {2, 2, 2, 2, 2, 2, 2, 2}};

std::string Repeat(char c, std::size_t n) {
    return std::string(n, c);
}

// The PassThru build must fill a record of the Version2 size and the Driver build one of the
// Version3 size; Create adds no icon yet, and the balloon level is 0 before Create.
TEST_F(TrayTest, CreateFillsTheIconRecordPerBuild) {
    struct Case {
        Deliverable build;
        os::NotifyIconLayout layout;
    };
    for (Case c : {Case{Deliverable::PassThru, os::NotifyIconLayout::Version2},
                   Case{Deliverable::Driver, os::NotifyIconLayout::Version3}}) {
        CTrayNotify notify(c.build);
        EXPECT_EQ(notify.BalloonLevel(), 0u);
        ASSERT_EQ(notify.Create(), 1u);
        const os::NotifyIconRecord& record = notify.IconRecord();
        EXPECT_EQ(record.size, os::NotifyIconRecordSize(c.layout));
        EXPECT_NE(record.window, os::kNoHandle);
        EXPECT_EQ(record.id, 0u);
        EXPECT_EQ(record.flags, os::kNifMessage | os::kNifIcon);
        EXPECT_EQ(record.callbackMessage, 0x401u);
        EXPECT_EQ(record.timeout, 10000u);
        EXPECT_EQ(record.tip[0], '\0');
        EXPECT_FALSE(notify.IsIconAdded());
        EXPECT_TRUE(notify.HasWindow());
        EXPECT_EQ(notify.Destroy(), 1u);
        EXPECT_FALSE(notify.HasWindow());
    }
    // The layouts the shipping (32-bit) build hands to the shell.
    if (sizeof(void*) == 4) {
        EXPECT_EQ(os::NotifyIconRecordSize(os::NotifyIconLayout::Version2), 488u);
        EXPECT_EQ(os::NotifyIconRecordSize(os::NotifyIconLayout::Version3), 504u);
    }
}

// Shell version 4, no override, or 0 give balloon level 1 and a 200-character tip cut to 63;
// versions 5 and 6 give level 2 and a cut to 127. SetBalloon succeeds only at level 2.
TEST_F(TrayTest, ShellVersionDecidesLevelAndCuts) {
    struct Case {
        std::optional<int> shell;
        std::uint32_t level;
        std::size_t tipLength;
    };
    const std::string tip = Repeat('t', 200);
    for (Case c : {Case{4, 1, 63}, Case{std::nullopt, 1, 63}, Case{0, 1, 63}, Case{5, 2, 127},
                   Case{6, 2, 127}}) {
        // -1 labels the case without an override.
        SCOPED_TRACE(c.shell ? *c.shell : -1);
        os::SetShellVersionOverride(c.shell);
        CTrayNotify notify(Deliverable::PassThru);
        ASSERT_EQ(notify.Create(), 1u);
        EXPECT_EQ(notify.BalloonLevel(), c.level);
        EXPECT_EQ(notify.SetTip(tip.c_str()), 1u);
        EXPECT_EQ(std::strlen(notify.IconRecord().tip), c.tipLength);
        EXPECT_TRUE(notify.IconRecord().flags & os::kNifTip);
        EXPECT_EQ(notify.SetBalloon("text", "title", 3, 5000), c.level == 2 ? 1u : 0u);

        // Mode 2 without balloons is mode 1: the icon goes up without NIF_INFO.
        ClearCalls();
        EXPECT_EQ(notify.Show(2), 1u);
        std::vector<ShellCall> calls = Calls();
        ASSERT_EQ(calls.size(), 1u);
        EXPECT_EQ(calls[0].command, os::NotifyIconCommand::Add);
        // NIF_INFO is set only at level 2, the only level where SetBalloon stored a balloon.
        EXPECT_EQ((calls[0].record.flags & os::kNifInfo) != 0, c.level == 2);
        // The icon is removed before the next case builds a new notifier.
        EXPECT_EQ(notify.Show(0), 1u);
        notify.Destroy();
    }
}

// Text of 300 characters is cut to 255 and a 100-character title to 63; the flags and timeout are
// stored as given.
TEST_F(TrayTest, BalloonTextAndTitleAreCut) {
    CTrayNotify notify(Deliverable::Driver);
    ASSERT_EQ(notify.Create(), 1u);
    const std::string text = Repeat('x', 300);
    const std::string title = Repeat('y', 100);
    EXPECT_EQ(notify.SetBalloon(text.c_str(), title.c_str(), 3, 7000), 1u);
    EXPECT_EQ(std::string(notify.IconRecord().info), Repeat('x', 255));
    EXPECT_EQ(std::string(notify.IconRecord().infoTitle), Repeat('y', 63));
    EXPECT_EQ(notify.IconRecord().infoFlags, 3u);
    EXPECT_EQ(notify.IconRecord().timeout, 7000u);
    EXPECT_TRUE(notify.IsBalloonPending());

    // A null title leaves the title empty; a null text clears the pending balloon.
    EXPECT_EQ(notify.SetBalloon("short", nullptr, 1, 10000), 1u);
    EXPECT_EQ(std::string(notify.IconRecord().infoTitle), "");
    EXPECT_EQ(notify.SetBalloon(nullptr, "t", 1, 10000), 1u);
    EXPECT_FALSE(notify.IsBalloonPending());
    EXPECT_EQ(std::string(notify.IconRecord().info), "");
    EXPECT_EQ(notify.SetTip(nullptr), 1u);
    EXPECT_FALSE(notify.IconRecord().flags & os::kNifTip);
    notify.Destroy();
}

// Show fails before Create. After it, Show(0) with no icon succeeds without calling the shell,
// while Show(2) and Show(3) fail while no balloon is pending; none of these reach the shell.
TEST_F(TrayTest, ShowModes) {
    CTrayNotify notify(Deliverable::PassThru);
    EXPECT_EQ(notify.Show(1), 0u) << "before Create";
    ASSERT_EQ(notify.Create(), 1u);
    ClearCalls();

    EXPECT_EQ(notify.Show(0), 1u) << "icon never added";
    EXPECT_EQ(notify.Show(2), 0u) << "no balloon pending";
    EXPECT_EQ(notify.Show(3), 0u);
    EXPECT_TRUE(Calls().empty());

    // An empty text is a balloon; showing it does not clear it.
    EXPECT_EQ(notify.SetBalloon("", "Vela RV", 3, 10000), 1u);
    EXPECT_EQ(notify.Show(2), 1u);
    // The test is skipped on a desktop where the shell refused the icon, since the later steps
    // need it added.
    if (!notify.IsIconAdded())
        GTEST_SKIP() << "this desktop has no notification area: the shell refused the icon";
    // The second Show(2) becomes Modify with the balloon, Show(1) Modify without it, the first
    // Show(0) Delete, and the second Show(0) issues nothing, which gives four calls.
    EXPECT_EQ(notify.Show(2), 1u);
    EXPECT_EQ(notify.Show(1), 1u);
    EXPECT_EQ(notify.Show(0), 1u);
    EXPECT_EQ(notify.Show(0), 1u);

    std::vector<ShellCall> calls = Calls();
    ASSERT_EQ(calls.size(), 4u);
    EXPECT_EQ(calls[0].command, os::NotifyIconCommand::Add);
    EXPECT_TRUE(calls[0].record.flags & os::kNifInfo);
    EXPECT_STREQ(calls[0].record.info, "");
    EXPECT_STREQ(calls[0].record.infoTitle, "Vela RV");
    EXPECT_EQ(calls[1].command, os::NotifyIconCommand::Modify);
    EXPECT_TRUE(calls[1].record.flags & os::kNifInfo);
    EXPECT_EQ(calls[2].command, os::NotifyIconCommand::Modify);
    EXPECT_FALSE(calls[2].record.flags & os::kNifInfo);
    EXPECT_EQ(calls[3].command, os::NotifyIconCommand::Delete);
    EXPECT_FALSE(notify.IsIconAdded());
    // Showing a balloon does not consume it: it is still pending after the icon is gone.
    EXPECT_TRUE(notify.IsBalloonPending());
    notify.Destroy();
}

// SetIcon fails before Create and leaves the icon handle empty; SetTip fails while the balloon
// level is still 0.
TEST_F(TrayTest, IconNeedsTheModule) {
    CTrayNotify notify(Deliverable::Driver);
    EXPECT_EQ(notify.SetIcon(102), 0u);
    EXPECT_EQ(notify.IconRecord().icon, os::kNoHandle);
    EXPECT_EQ(notify.SetTip("tip"), 0u) << "level 0";
    ASSERT_EQ(notify.Create(), 1u);
    EXPECT_EQ(notify.SetIcon(102), 1u);
    notify.Destroy();
}

// Destroy succeeds on a notifier that was never created and when repeated; it drops the window but
// keeps the added icon and the balloon level, and Create works again afterwards.
TEST_F(TrayTest, DestroyTwiceAndCreateAgain) {
    CTrayNotify notify(Deliverable::Driver);
    EXPECT_EQ(notify.Destroy(), 1u) << "never created";
    ASSERT_EQ(notify.Create(), 1u);
    ASSERT_EQ(notify.Show(1), 1u);
    if (!notify.IsIconAdded())
        GTEST_SKIP() << "this desktop has no notification area: the shell refused the icon";
    EXPECT_EQ(notify.Destroy(), 1u);
    EXPECT_EQ(notify.Destroy(), 1u);
    EXPECT_TRUE(notify.IsIconAdded()) << "Destroy leaves the icon to Show(0)";
    EXPECT_EQ(notify.BalloonLevel(), 2u);
    EXPECT_EQ(notify.Show(0), 1u);
    ASSERT_EQ(notify.Create(), 1u);
    EXPECT_TRUE(notify.HasWindow());
    EXPECT_EQ(notify.Destroy(), 1u);
}

// The base SetUp runs first, so the shell observer is in place as well as the ChangeBus.
class TrayChangeTest : public TrayTest {
protected:
    void SetUp() override {
        TrayTest::SetUp();
        m_bus = std::make_shared<ChangeBus>();
        os::SetSystemDeviceBus(m_bus);
    }
    std::shared_ptr<ChangeBus> m_bus;
};

// Each notifier subscribes for its own class, and a removal on class A reaches only the callback
// registered for A.
TEST_F(TrayChangeTest, EachNotifierHearsItsOwnRegistration) {
    Received a;
    Received b;
    CTrayNotify first(Deliverable::PassThru);
    CTrayNotify second(Deliverable::PassThru);
    ASSERT_EQ(first.Create(), 1u);
    ASSERT_EQ(second.Create(), 1u);
    EXPECT_EQ(first.SetDeviceCallback(&kClassA, a.Callback()), 1u);
    EXPECT_EQ(second.SetDeviceCallback(&kClassB, b.Callback()), 1u);
    // Registration can complete after SetDeviceCallback returns, so the test waits until both
    // subscriptions reach the bus.
    ASSERT_TRUE(m_bus->WaitForSubscriptions(2));

    m_bus->RemoveInterface(kClassA, "\\\\?\\USB#VID_1234&PID_0009#000111#{a}");
    ASSERT_TRUE(a.WaitFor(1));
    EXPECT_EQ(a.lastEvent, os::kDbtDeviceRemoveComplete);
    EXPECT_EQ(a.lastType, os::kDbtDevTypDeviceInterface);
    m_bus->RemoveInterface(kClassB, "\\\\?\\USB#VID_1234&PID_000C#000222#{b}");
    ASSERT_TRUE(b.WaitFor(1));
    // The removal on class B did not reach the first notifier's callback.
    EXPECT_EQ(a.Calls(), 1);

    // The second created notifier going away cuts nobody else off. (Its class stays
    // registered while the first one's window exists.)
    second.Destroy();
    EXPECT_FALSE(second.HasWindow());
    // Destroying the second notifier leaves exactly one subscription, and class A removals still
    // reach the first.
    ASSERT_TRUE(m_bus->WaitForSubscriptions(1));
    m_bus->RemoveInterface(kClassA, "\\\\?\\USB#VID_1234&PID_0009#000111#{a}");
    EXPECT_TRUE(a.WaitFor(2));
    EXPECT_EQ(b.Calls(), 1);
    first.Destroy();
    // After the last Destroy returns, no subscription is left, with no waiting needed.
    EXPECT_EQ(m_bus->Subscriptions(), 0u);
}

// A handle registration is already counted when SetDeviceCallback returns; a null callback returns
// 0, keeps the earlier callback and adds no subscription.
TEST_F(TrayChangeTest, NullCallbackKeepsThePreviousOneAndRegistersOnce) {
    Received a;
    CTrayNotify notify(Deliverable::Driver);
    ASSERT_EQ(notify.Create(), 1u);
    EXPECT_EQ(notify.SetDeviceCallback(os::NativeHandle{0x77}, a.Callback()), 1u);
    // Registered on return: a removal right after the open of a device must be heard.
    EXPECT_EQ(m_bus->Subscriptions(), 1u);
    EXPECT_EQ(notify.SetDeviceCallback(os::NativeHandle{0x77}, nullptr), 0u);
    // A second request while registered does not register again.
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    EXPECT_EQ(m_bus->Subscriptions(), 1u);

    m_bus->RemoveHandle(0x77);
    ASSERT_TRUE(a.WaitFor(1));
    EXPECT_EQ(a.lastType, os::kDbtDevTypHandle);
    notify.Destroy();
}

// The callback removes the icon and calls Destroy on its own notifier; Destroy must return 1 from
// inside the callback instead of waiting for its own thread.
TEST_F(TrayChangeTest, DestroyFromInsideTheCallbackDoesNotWaitForItself) {
    CTrayNotify notify(Deliverable::Driver);
    std::atomic<std::uint32_t> destroyResult{99};
    std::atomic<bool> returned{false};
    Received done;
    auto finish = done.Callback();
    ASSERT_EQ(notify.Create(), 1u);
    ASSERT_EQ(notify.Show(1), 1u);
    notify.SetDeviceCallback(os::NativeHandle{0x55}, [&](std::uint32_t code, const void* record) {
        notify.Show(0);
        destroyResult = notify.Destroy();
        returned = true;
        // finish runs last, so done.WaitFor(1) returns only after Destroy has returned inside the
        // callback.
        return finish(code, record);
    });
    ASSERT_TRUE(m_bus->WaitForSubscriptions(1));
    m_bus->RemoveHandle(0x55);
    ASSERT_TRUE(done.WaitFor(1));
    EXPECT_TRUE(returned);
    // 0 would mean the wait for its own thread ran out.
    EXPECT_EQ(destroyResult.load(), 1u);
    EXPECT_FALSE(notify.IsIconAdded());
    EXPECT_FALSE(notify.HasWindow());
    // The thread ends itself and drops its registration.
    EXPECT_TRUE(m_bus->WaitForSubscriptions(0));

    // The driver creates the notifier again at its next open, and it works.
    Received again;
    // Create after a self-destroy gives a notifier whose new handle registration is heard.
    ASSERT_EQ(notify.Create(), 1u);
    notify.SetDeviceCallback(os::NativeHandle{0x56}, again.Callback());
    ASSERT_TRUE(m_bus->WaitForSubscriptions(1));
    m_bus->RemoveHandle(0x56);
    EXPECT_TRUE(again.WaitFor(1));
    EXPECT_EQ(notify.Destroy(), 1u);
}

// Destroy removes the subscription before it returns, so a later removal on the class reaches no
// callback.
TEST_F(TrayChangeTest, DestroyedNotifierHearsNothing) {
    Received a;
    CTrayNotify notify(Deliverable::PassThru);
    ASSERT_EQ(notify.Create(), 1u);
    notify.SetDeviceCallback(&kClassA, a.Callback());
    ASSERT_TRUE(m_bus->WaitForSubscriptions(1));
    EXPECT_EQ(notify.Destroy(), 1u);
    EXPECT_EQ(m_bus->Subscriptions(), 0u);
    m_bus->RemoveInterface(kClassA, "\\\\?\\USB#VID_1234&PID_0009#000111#{a}");
    EXPECT_EQ(a.Calls(), 0);
}

} // namespace
