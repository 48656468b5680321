/*
 * Turns notification-area calls into session-bus traffic: DesktopNotify copies a record's key, tip
 * and balloon fields into a Job and hands it to one process-wide Worker, whose Submit starts the
 * worker thread when needed, queues the job, wakes the thread through an eventfd and waits up to
 * kJobWait for the job's done flag. The thread drains the queue and runs each job through Handle,
 * which adds, retips or drops a status notifier item and sends any balloon through Notify. It then
 * marks the jobs done under the lock and serves the buses with poll until woken again. Items and
 * notification ids are keyed by window and icon id and touched only on the worker thread; the
 * thread ends once nothing is queued, shown or registered, and the next Submit starts a new one.
 */
#include "desktop_notify.h"
#include "sd_bus.h"

#include "os/lifetime.h"

#include <algorithm>
#include <cerrno>
#include <climits>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <poll.h>
#include <string>
#include <sys/eventfd.h>
#include <thread>
#include <time.h>
#include <unistd.h>
#include <vector>

namespace os::posix {
namespace {

// Bound in microseconds (one second) passed to each blocking bus call the worker makes.
constexpr std::uint64_t kCallUsec = 1000 * 1000;
// The caller's bound: the calls of one job, each bounded by kCallUsec, and some slack.
constexpr auto kJobWait = std::chrono::milliseconds(4000);

// Well-known bus names, object paths and interfaces of the freedesktop notification service and of
// the status notifier watcher and item.
const char kNotifications[] = "org.freedesktop.Notifications";
const char kNotificationsPath[] = "/org/freedesktop/Notifications";
const char kWatcher[] = "org.kde.StatusNotifierWatcher";
const char kWatcherPath[] = "/StatusNotifierWatcher";
const char kItemInterface[] = "org.kde.StatusNotifierItem";
const char kItemPath[] = "/StatusNotifierItem";
const char kProperties[] = "org.freedesktop.DBus.Properties";

using IconKey = std::pair<NativeHandle, std::uint32_t>;

// Copies a fixed-size record field up to its first NUL, or all `size` bytes when it holds none, so
// an unterminated tip or text is never read past its array.
std::string Field(const char* text, std::size_t size) {
    return std::string(text, ::strnlen(text, size));
}

// One ShellNotifyIcon call as copied for the worker. It is shared between the queue, the worker's
// batch and the caller, so it stays alive after a wait that timed out while the worker still
// writes done and notified.
struct Job {
    NotifyIconCommand command;
    IconKey key;
    std::string tip;
    bool balloon = false;
    std::string title;
    std::string text;
    std::uint32_t infoFlags = 0;
    std::uint32_t timeout = 0;
    // Written by the worker, read by the caller, under the worker's lock.
    bool done = false;
    // True when a balloon of the job reached the notification service; this is what Submit
    // returns.
    bool notified = false;
};

// One status notifier item: a connection of its own, so that each icon has its own name and
// the one object path hosts look for.
struct Item {
    // A connection opened for this item alone; null once closed.
    sd_bus* bus = nullptr;
    // Text served in the ToolTip property; changed by a Modify whose tip differs.
    std::string tip;
};

// Closes and releases the bus if there is one and nulls the pointer, so a second call does
// nothing.
void CloseBus(sd_bus*& bus) {
    if (bus)
        SdBus()->flushCloseUnref(bus);
    bus = nullptr;
}

// Appends property `name` as a variant to the reply. Unknown names give false, which makes
// ItemCall return 0. ToolTip is a struct of an empty icon name, an empty pixmap array, the item's
// tip as title and empty text.
bool AppendProperty(sd_bus_message* m, const Item& item, const std::string& name) {
    const SdBusApi& api = *SdBus();
    if (name == "Category")
        return api.append(m, "v", "s", "Hardware") >= 0;
    if (name == "Id")
        return api.append(m, "v", "s", "velarv") >= 0;
    if (name == "Title")
        return api.append(m, "v", "s", "Vela RV") >= 0;
    if (name == "Status")
        return api.append(m, "v", "s", "Active") >= 0;
    if (name == "WindowId")
        return api.append(m, "v", "i", 0) >= 0;
    if (name == "IconName")
        return api.append(m, "v", "s", "drive-removable-media") >= 0;
    if (name == "ItemIsMenu")
        return api.append(m, "v", "b", 0) >= 0;
    if (name == "ToolTip")
        return api.append(m, "v", "(sa(iiay)ss)", "", 0u, item.tip.c_str(), "") >= 0;
    return false;
}

// The properties GetAll reports, in this order; each must be known to AppendProperty or GetAll
// sends no reply at all.
const char* const kPropertyNames[] = {"Category", "Id",       "Title",      "Status",
                                      "WindowId", "IconName", "ItemIsMenu", "ToolTip"};

// Method calls on the item's object; 0 leaves unknown ones to the library's error reply.
int ItemCall(sd_bus_message* m, void* userdata, sd_bus_error*) {
    const SdBusApi& api = *SdBus();
    const Item& item = *static_cast<const Item*>(userdata);
    // Get reads the interface and property names; the interface name is not compared, so only the
    // property name selects the answer.
    if (api.isMethodCall(m, kProperties, "Get") > 0) {
        const char* interface = nullptr;
        const char* name = nullptr;
        if (api.read(m, "ss", &interface, &name) < 0)
            return 0;
        SdMessage reply;
        if (api.newMethodReturn(m, &reply.message) < 0 ||
            !AppendProperty(reply.message, item, name))
            return 0;
        // The reply was built completely before it is sent; returning 1 marks the call as handled.
        api.send(nullptr, reply.message, nullptr);
        return 1;
    }
    if (api.isMethodCall(m, kProperties, "GetAll") > 0) {
        // Builds an a{sv} array with one dict entry per name in kPropertyNames; any failed append
        // abandons the whole reply.
        SdMessage reply;
        if (api.newMethodReturn(m, &reply.message) < 0 ||
            api.openContainer(reply.message, 'a', "{sv}") < 0)
            return 0;
        for (const char* name : kPropertyNames) {
            if (api.openContainer(reply.message, 'e', "sv") < 0 ||
                api.append(reply.message, "s", name) < 0 ||
                !AppendProperty(reply.message, item, name) || api.closeContainer(reply.message) < 0)
                return 0;
        }
        if (api.closeContainer(reply.message) < 0)
            return 0;
        api.send(nullptr, reply.message, nullptr);
        return 1;
    }
    // Clicks and scrolling: the icon has nothing to offer.
    for (const char* member : {"Activate", "SecondaryActivate", "ContextMenu", "Scroll"})
        if (api.isMethodCall(m, kItemInterface, member) > 0)
            return api.replyMethodReturn(m, "");
    return 0;
}

// The thread that talks to the session bus. It runs while it has something to show (an
// icon, a balloon that a later one replaces) or to do, and ends when it has shown the end of
// the last: the job that left it with nothing is only done once the thread is gone.
class Worker {
public:
    // Queues the job and waits up to kJobWait for the worker to mark it done. The lock is dropped
    // around Wake so the eventfd write is not made under it. When the job finished and the thread
    // has left its loop, it is joined here, so the job that made the worker idle returns only
    // after the thread is gone. On a time-out the job stays queued and is still run later.
    bool Submit(const std::shared_ptr<Job>& job) {
        std::unique_lock<std::mutex> guard(m_lock);
        // False in a forked child or when no eventfd can be made; DesktopNotify then returns
        // false.
        if (!Started())
            return false;
        m_queue.push_back(job);
        guard.unlock();
        Wake();
        guard.lock();
        // The predicate guards against spurious wake-ups and against a notify_all meant for
        // another batch.
        m_doneSignal.wait_for(guard, kJobWait, [&] { return job->done; });
        if (job->done && !m_running && m_thread.joinable())
            m_thread.join(); // it has left its loop: only its bus is still being closed
        return job->done && job->notified;
    }

private:
    // Under m_lock. A forked child has no worker thread: it shows balloons on stderr only.
    bool Started() {
        // A thread that has left its loop (m_running false) is joined before a new one starts; a
        // thread recorded under another process id is a parent's and is never joined or replaced
        // here.
        if (m_thread.joinable()) {
            if (m_pid != ::getpid())
                return false;
            if (m_running)
                return true;
            m_thread.join();
        }
        // The eventfd is made once and kept across worker threads; it is non-blocking so neither
        // Wake nor the drain in ServeAndWait can block on it.
        if (m_wake < 0)
            m_wake = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
        if (m_wake < 0)
            return false;
        m_pid = ::getpid();
        // Set under the lock before the thread exists, so a concurrent Submit sees it running and
        // does not start a second thread.
        m_running = true;
        m_thread = std::thread([this] { Run(); });
        return true;
    }

    // Adds one to the eventfd counter, which makes the poll in ServeAndWait return.
    void Wake() {
        const std::uint64_t one = 1;
        if (m_wake >= 0 && ::write(m_wake, &one, sizeof one) < 0) {
            // Full counter: the worker is woken anyway.
        }
    }

    // Takes the whole queue under the lock but handles it without the lock, so callers can keep
    // queuing during slow bus calls. The idle check and clearing m_running happen in one locked
    // block with writing the results, so a Submit that queues afterwards sees m_running false and
    // joins this thread before starting another.
    void Run() {
        for (;;) {
            std::deque<std::shared_ptr<Job>> jobs;
            {
                std::lock_guard<std::mutex> guard(m_lock);
                jobs.swap(m_queue);
            }
            // Results are collected apart from the jobs so that done and notified are written only
            // under m_lock, where Submit reads them.
            std::vector<bool> notified;
            for (const std::shared_ptr<Job>& job : jobs)
                notified.push_back(Handle(*job));
            bool idle;
            {
                std::lock_guard<std::mutex> guard(m_lock);
                for (std::size_t i = 0; i < jobs.size(); ++i) {
                    jobs[i]->notified = notified[i];
                    jobs[i]->done = true;
                }
                idle = m_queue.empty() && m_items.empty() && m_notifications.empty();
                if (idle)
                    m_running = false;
            }
            // Skipped when the swap found nothing, as after a wake-up whose jobs an earlier pass
            // already took.
            if (!jobs.empty())
                m_doneSignal.notify_all();
            if (idle)
                break;
            ServeAndWait();
        }
        // Reached only once the worker is idle: items and notifications are empty then, so only
        // the main bus is left to close.
        CloseBus(m_bus);
    }

    // Answers what the buses hold, then sleeps until one of them or the queue has more.
    void ServeAndWait() {
        // Each bus first processes pending messages until process reports no more work, then adds
        // its fd and requested events to the poll set. The wait is the earliest bus time-out; with
        // none, poll waits without limit for a bus fd or the eventfd.
        const SdBusApi& api = *SdBus();
        std::vector<sd_bus*> buses;
        if (m_bus)
            buses.push_back(m_bus);
        for (auto& entry : m_items)
            if (entry.second->bus)
                buses.push_back(entry.second->bus);
        // The eventfd is always first, so fds[0] is the wake-up slot tested after poll.
        std::vector<pollfd> fds{{m_wake, POLLIN, 0}};
        int waitMs = -1;
        for (sd_bus* bus : buses) {
            while (api.process(bus, nullptr) > 0) {
            }
            const int fd = api.getFd(bus);
            const int events = api.getEvents(bus);
            if (fd < 0 || events < 0)
                continue;
            fds.push_back({fd, static_cast<short>(events), 0});
            std::uint64_t until = 0;
            if (api.getTimeout(bus, &until) >= 0 && until != UINT64_MAX) {
                timespec now{};
                ::clock_gettime(CLOCK_MONOTONIC, &now);
                const std::uint64_t nowUsec = static_cast<std::uint64_t>(now.tv_sec) * 1000000 +
                                              static_cast<std::uint64_t>(now.tv_nsec) / 1000;
                // Rounded up to whole milliseconds so poll does not wake before the bus deadline:
                // 2500 µs ahead gives (2500 + 999) / 1000 = 3 ms; a deadline already passed gives
                // 0.
                const int ms = until <= nowUsec ? 0
                                                : static_cast<int>(std::min<std::uint64_t>(
                                                      (until - nowUsec + 999) / 1000, INT_MAX));
                waitMs = waitMs < 0 ? ms : std::min(waitMs, ms);
            }
        }
        // Reading an eventfd returns its counter and resets it to 0, so the next poll blocks again
        // until another Wake.
        if (::poll(fds.data(), fds.size(), waitMs) > 0 && (fds[0].revents & POLLIN)) {
            std::uint64_t count = 0;
            if (::read(m_wake, &count, sizeof count) < 0) {
                // Nothing to take: another wake-up already emptied it.
            }
        }
    }

    // Reopens the user bus when the kept connection is no longer open; null when none can be
    // opened, which makes Handle return false for the job.
    sd_bus* MainBus() {
        const SdBusApi& api = *SdBus();
        if (m_bus && api.isOpen(m_bus) <= 0)
            CloseBus(m_bus);
        if (!m_bus && api.openUser(&m_bus) < 0)
            m_bus = nullptr;
        return m_bus;
    }

    // Asks the bus daemon whether the watcher's name has an owner; any failed step counts as
    // absent, so no item is created without a watcher.
    bool WatcherPresent(sd_bus* bus) {
        const SdBusApi& api = *SdBus();
        SdMessage call;
        SdMessage reply;
        sd_bus_error error{};
        int owned = 0;
        const bool ok =
            api.newMethodCall(bus, &call.message, "org.freedesktop.DBus", "/org/freedesktop/DBus",
                              "org.freedesktop.DBus", "NameHasOwner") >= 0 &&
            api.append(call.message, "s", kWatcher) >= 0 &&
            api.call(bus, call.message, kCallUsec, &error, &reply.message) >= 0 &&
            api.read(reply.message, "b", &owned) >= 0;
        api.errorFree(&error);
        return ok && owned;
    }

    // Each item gets its own connection and a name made unique by process id and a counter: the
    // third item of process 4200 is org.kde.StatusNotifierItem-4200-3. The object is served at
    // kItemPath, the name requested and registered with the watcher. If any step fails the
    // connection is closed and no item is kept, so a later Add tries again.
    void AddItem(const IconKey& key, const std::string& tip) {
        const SdBusApi& api = *SdBus();
        auto item = std::make_unique<Item>();
        item->tip = tip;
        char name[96];
        std::snprintf(name, sizeof name, "org.kde.StatusNotifierItem-%d-%u",
                      static_cast<int>(::getpid()), ++m_itemCount);
        SdMessage call;
        sd_bus_error error{};
        // The userdata is the heap Item, which keeps its address when the unique_ptr later moves
        // into m_items.
        const bool ok = api.openUser(&item->bus) >= 0 &&
                        api.addObject(item->bus, nullptr, kItemPath, ItemCall, item.get()) >= 0 &&
                        api.requestName(item->bus, name, 0) >= 0 &&
                        api.newMethodCall(item->bus, &call.message, kWatcher, kWatcherPath,
                                          kWatcher, "RegisterStatusNotifierItem") >= 0 &&
                        api.append(call.message, "s", name) >= 0 &&
                        api.call(item->bus, call.message, kCallUsec, &error, nullptr) >= 0;
        api.errorFree(&error);
        if (!ok) {
            CloseBus(item->bus);
            return;
        }
        m_items[key] = std::move(item);
    }

    bool Notify(sd_bus* bus, const Job& job) {
        const SdBusApi& api = *SdBus();
        // The balloon's icon kinds: 1 information, 2 warning, 3 error (the low bits).
        const std::uint32_t kind = job.infoFlags & 0x0F;
        const char* icon = kind == 3   ? "dialog-error"
                           : kind == 2 ? "dialog-warning"
                           : kind == 1 ? "dialog-information"
                                       : "";
        // Only the error kind (3) is urgency 2 (critical); every other kind, including none, is 1
        // (normal).
        const int urgency = kind == 3 ? 2 : 1;
        auto known = m_notifications.find(job.key);
        // A balloon for a key that already has a notification passes that id as replaces_id, so
        // the new one replaces the shown one instead of stacking; 0 asks for a new notification.
        const std::uint32_t replaces = known == m_notifications.end() ? 0 : known->second;
        // The timeout is clamped to INT32_MAX to fit the signed expiry argument.
        const std::int32_t expires =
            static_cast<std::int32_t>(std::min<std::uint32_t>(job.timeout, INT32_MAX));
        SdMessage call;
        SdMessage reply;
        sd_bus_error error{};
        std::uint32_t id = 0;
        // The arguments follow the signature: application name, replaces id, icon, summary, body,
        // an empty actions array and one hint, urgency as a byte, then the expiry.
        const bool ok =
            api.newMethodCall(bus, &call.message, kNotifications, kNotificationsPath,
                              kNotifications, "Notify") >= 0 &&
            api.append(call.message, "susssasa{sv}i", "Vela RV", replaces, icon, job.title.c_str(),
                       job.text.c_str(), 0u, 1u, "urgency", "y", urgency, expires) >= 0 &&
            api.call(bus, call.message, kCallUsec, &error, &reply.message) >= 0 &&
            api.read(reply.message, "u", &id) >= 0;
        api.errorFree(&error);
        // The returned id is kept per key so the next balloon of this icon replaces it; Delete
        // drops it.
        if (ok)
            m_notifications[job.key] = id;
        return ok;
    }

    // Worker thread only. True when a balloon of the job reached the notification service.
    bool Handle(const Job& job) {
        // The icon work comes first; the balloon is still sent when the item could not be made,
        // and nothing is done at all without a main bus.
        const SdBusApi& api = *SdBus();
        sd_bus* bus = MainBus();
        if (!bus)
            return false;
        auto item = m_items.find(job.key);
        switch (job.command) {
        case NotifyIconCommand::Add:
            if (item == m_items.end() && WatcherPresent(bus))
                AddItem(job.key, job.tip);
            break;
        case NotifyIconCommand::Modify:
            // NewToolTip is emitted only when the text really changed.
            if (item != m_items.end() && item->second->tip != job.tip) {
                item->second->tip = job.tip;
                api.emitSignal(item->second->bus, kItemPath, kItemInterface, "NewToolTip", "");
            }
            break;
        case NotifyIconCommand::Delete:
            // Closing its connection drops the item's name; the watcher sees it go.
            if (item != m_items.end()) {
                CloseBus(item->second->bus);
                m_items.erase(item);
            }
            // Forgetting the id lets the next balloon of this key start a new notification and
            // lets the worker become idle.
            m_notifications.erase(job.key);
            break;
        }
        return job.balloon && Notify(bus, job);
    }

    std::mutex m_lock;
    std::condition_variable m_doneSignal;
    std::deque<std::shared_ptr<Job>> m_queue;
    bool m_running = false; // the thread is in its loop
    std::thread m_thread;
    // Process that started m_thread; compared in Started to recognise a forked child.
    pid_t m_pid = 0;
    // The eventfd that wakes the worker; -1 until the first start.
    int m_wake = -1;
    // Worker thread only.
    sd_bus* m_bus = nullptr;
    // Keyed by (window, icon id); held by unique_ptr so each Item stays at the address given to
    // ItemCall.
    std::map<IconKey, std::unique_ptr<Item>> m_items;
    std::map<IconKey, std::uint32_t> m_notifications;
    // Only ever increases, so item names never repeat within one process.
    unsigned m_itemCount = 0;
};

} // namespace

// False at once when the bus library is not available. The tip is taken only with kNifTip, so a
// Modify without that flag sets an empty tip.
bool DesktopNotify(NotifyIconCommand command, const NotifyIconRecord& record) {
    if (!SdBus())
        return false;
    // Lives as long as the process (os/lifetime.h): nothing joins its thread at exit, and a
    // forked child never waits for its parent's.
    static ModuleObject<Worker> worker;
    auto job = std::make_shared<Job>();
    job->command = command;
    job->key = IconKey(record.window, record.id);
    if (record.flags & kNifTip)
        job->tip = Field(record.tip, sizeof record.tip);
    // A balloon needs kNifInfo and any command but Delete; title and text are copied regardless
    // and ignored when there is no balloon.
    job->balloon = command != NotifyIconCommand::Delete && (record.flags & kNifInfo);
    job->title = Field(record.infoTitle, sizeof record.infoTitle);
    job->text = Field(record.info, sizeof record.info);
    job->infoFlags = record.infoFlags;
    job->timeout = record.timeout;
    // Blocks for at most kJobWait (four seconds) plus the join of an idle worker.
    return worker->Submit(job);
}

} // namespace os::posix
