#include "send/journal/SendJournal.h"
#include "TestEnvironment.h"
#include "TestTables.h"
#include "recipients/RecipientTable.h"
#include "send/journal/FileStamp.h"
#include "send/journal/JournalRecord.h"
#include "send/journal/JournalReport.h"
#include "send/journal/JournalStore.h"

#include <QCryptographicHash>
#include <QDir>
#include <QFile>
#include <QProcess>

#include <gtest/gtest.h>

#include <csignal>
#include <numeric>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

namespace
{

using Row = JournalReport::Row;
using State = RunJournal::RowState;
const QString Boot = QStringLiteral("boot-1"), LaterBoot = QStringLiteral("boot-2");

RunIdentity identity(int rows, int minute = 0)
{
    RunIdentity id;
    id.source = QStringLiteral("/home/taro/名簿.csv");
    id.tableDigest = QByteArray(32, char(0x5a + minute)); // a table per minute: its runs may be open together
    id.subject = QStringLiteral("ご案内 <%氏名%>");
    id.body = QStringLiteral("\uFEFF拝啓\r\n\tC:\\path\\n です");
    id.html = true;
    id.sender = QStringLiteral("sales@example.jp");
    id.attachments = {QStringLiteral("/tmp/a b.pdf"), QStringLiteral("/tmp/c\td.pdf")};
    id.server = QStringLiteral("smtps://taro:secret@mail.example.jp");
    id.rows = rows;
    id.startedAt = QDateTime(QDate(2026, 12, 8), QTime(9, minute, 0, 250), Qt::UTC);
    return id;
}

std::unique_ptr<SendJournal> journal(const QString &folder, int rows, int minute = 0)
{
    Result<std::unique_ptr<SendJournal>> j = SendJournal::create(identity(rows, minute), folder, Boot);
    EXPECT_TRUE(j.ok()) << (j.ok() ? "" : j.failure().description.toStdString());
    return j.ok() ? std::move(j.value()) : nullptr;
}

JournalReport report(const QString &path, const QString &boot = Boot)
{
    Result<JournalReport> r = readJournal(path, boot);
    EXPECT_TRUE(r.ok()) << (r.ok() ? "" : r.failure().description.toStdString());
    return r.ok() ? r.value() : JournalReport{};
}

QByteArray bytesOf(const QString &path)
{
    QFile f(path);
    return f.open(QIODevice::ReadOnly) ? f.readAll() : QByteArray();
}

} // namespace

TEST(SendJournal, ReadsBackEachRowSoThatNobodyIsMailedTwice)
{
    ScratchDir dir;
    auto j = journal(dir.root(), 7);
    j->declare({1, 2, 3, 4});
    j->started(1);
    j->outcome(1, State::Accepted, {});
    j->started(2);
    j->outcome(2, State::Refused, QStringLiteral("550 5.1.1 宛先がありません"));
    j->started(3);
    j->outcome(3, State::Retry, QStringLiteral("451 later"));
    j->started(4); // killed before the reply
    j->declare({3, 5, 6});
    j->started(3);
    j->outcome(3, State::Accepted, {}); // the last outcome wins
    j->started(5);
    j->outcome(5, State::Retry, QStringLiteral("421 busy"));
    const QString path = j->path();
    j.reset(); // never closed: ended abruptly

    const JournalReport same = report(path);
    const std::vector<Row> expected = {Row::NotTried,       Row::Accepted, Row::Refused,  Row::Accepted,
                                       Row::MayHaveArrived, Row::Retry,    Row::NotTried, Row::NotTried};
    for (int row = 1; row <= 7; ++row)
        EXPECT_EQ(same.rows[row].state, expected[row]) << row;
    EXPECT_EQ(same.rows[2].reason, QStringLiteral("550 5.1.1 宛先がありません"));
    EXPECT_EQ(same.rows[5].reason, QStringLiteral("421 busy"));
    EXPECT_EQ(same.ending, JournalReport::Ending::Abrupt);
    EXPECT_EQ(same.tail, JournalReport::Tail::Whole);
    EXPECT_EQ(same.notTried, 2);
    EXPECT_EQ(same.accepted, 2);

    // After a restart the unsynced "started" of a declared row may be lost.
    const JournalReport later = report(path, LaterBoot);
    EXPECT_EQ(later.rows[6].state, Row::MayHaveArrived);
    EXPECT_EQ(later.rows[7].state, Row::NotTried); // never declared: never sent
    EXPECT_EQ(later.rows[5].state, Row::Retry);
    EXPECT_EQ(later.mayHaveArrived, 2);

    const RunIdentity id = same.identity, written = identity(7);
    EXPECT_EQ(id.body, written.body);
    EXPECT_EQ(id.subject, written.subject);
    EXPECT_EQ(id.attachments, written.attachments);
    EXPECT_EQ(id.startedAt, written.startedAt);
    EXPECT_EQ(id.tableDigest, written.tableDigest);
    EXPECT_TRUE(id.html);
    EXPECT_EQ(id.server, QStringLiteral("smtps://taro@mail.example.jp"));
    EXPECT_FALSE(bytesOf(path).contains("secret"));

    auto stopped = journal(dir.root(), 2, 1);
    stopped->declare({1, 2});
    stopped->started(1);
    stopped->outcome(1, State::Accepted, {});
    stopped->closed(false);
    EXPECT_EQ(report(stopped->path()).ending, JournalReport::Ending::Stopped);
}

TEST(SendJournal, LaterFindingsChangeTheRowsTheyFitAndNeverHowTheRunEnded)
{
    ScratchDir dir;
    RunIdentity id = identity(5);
    id.mailToken = newMailToken();
    Result<std::unique_ptr<SendJournal>> made = SendJournal::create(id, dir.root(), Boot);
    ASSERT_TRUE(made.ok());
    auto j = std::move(made.value());
    j->declare({1, 2, 3, 4});
    for (int row = 1; row <= 4; ++row)
        j->started(row);
    j->outcome(1, State::Accepted, {});
    j->outcome(2, State::Accepted, {});
    j->outcome(3, State::MayHaveArrived, {});
    j->outcome(4, State::Refused, QStringLiteral("550 no"));
    j->closed(true);
    const QString path = j->path();
    using Kind = SendJournal::Finding::Kind;
    // A bounce of a refused row, a Sent copy of an accepted one and an unknown row are not the writer's.
    EXPECT_FALSE(
        SendJournal::recordFindings(path, {{2, Kind::Bounced, QStringLiteral("5.1.1 User unknown")},
                                           {3, Kind::FoundInSent, QStringLiteral("送信済みにあります")},
                                           {4, Kind::Bounced, QStringLiteral("x")},
                                           {1, Kind::FoundInSent, QStringLiteral("x")},
                                           {9, Kind::Bounced, QStringLiteral("x")}}));
    const JournalReport r = report(path);
    EXPECT_EQ(r.ending, JournalReport::Ending::Finished);
    EXPECT_EQ(r.tail, JournalReport::Tail::Whole);
    EXPECT_EQ(r.rows[1].state, Row::Accepted);
    EXPECT_EQ(r.rows[2].state, Row::Bounced);
    EXPECT_EQ(r.rows[2].reason, QStringLiteral("5.1.1 User unknown"));
    EXPECT_EQ(r.rows[3].state, Row::Accepted);
    EXPECT_EQ(r.rows[4].state, Row::Refused);
    EXPECT_EQ(r.bounced, 1);
    EXPECT_EQ(r.accepted, 2);
    EXPECT_EQ(r.mayHaveArrived, 0);
    EXPECT_EQ(r.identity.mailToken, id.mailToken);
    // The token names each row's mail the same way every time, and nothing but letters and digits.
    EXPECT_EQ(envelopeIdOf(id.mailToken, 7), id.mailToken + ".7");
    EXPECT_EQ(messageIdOf(id.mailToken, 7, QStringLiteral("営業@例え.jp")),
              id.mailToken + ".7@xn--r8jz45g.jp");
    EXPECT_TRUE(messageIdOf({}, 7, QStringLiteral("a@b.jp")).isEmpty());
    EXPECT_NE(newMailToken(), id.mailToken);

    // A journal another Velmora holds open is not written meanwhile.
    auto open = journal(dir.root(), 2, 1);
    open->declare({1});
    open->started(1);
    open->outcome(1, State::Accepted, {});
    EXPECT_TRUE(SendJournal::recordFindings(open->path(), {{1, Kind::Bounced, QStringLiteral("x")}}));
}

TEST(SendJournal, DamageEndsTheJournalAndAStrangeHeadIsRefused)
{
    ScratchDir dir;
    auto j = journal(dir.root(), 3);
    j->declare({1, 2, 3});
    j->started(1);
    j->outcome(1, State::Accepted, {});
    j->started(2);
    j->outcome(2, State::Accepted, {});
    j->closed(true);
    const QByteArray whole = bytesOf(j->path());
    EXPECT_EQ(report(j->path()).ending, JournalReport::Ending::Finished);

    const qsizetype closedAt = whole.lastIndexOf("closed");
    QByteArray flipped = whole;
    flipped[closedAt + 3] = 'X';
    for (const QByteArray &torn : {whole.left(closedAt + 4), flipped}) {
        const JournalReport r = report(dir.write(QStringLiteral("torn.journal"), torn));
        EXPECT_EQ(r.tail, JournalReport::Tail::Torn);
        EXPECT_EQ(r.damagedAt, closedAt);
        EXPECT_EQ(r.ending, JournalReport::Ending::Abrupt);
        EXPECT_EQ(r.accepted, 2);
        EXPECT_EQ(r.rows[3].state, Row::NotTried);
    }
    // Records after a damaged one may have started any row that has no final outcome before it.
    QByteArray middle = whole;
    const qsizetype started2 = whole.indexOf("started\t2");
    middle[started2 + 8] = '7';
    const JournalReport r = report(dir.write(QStringLiteral("middle.journal"), middle));
    EXPECT_EQ(r.tail, JournalReport::Tail::Damaged);
    EXPECT_EQ(r.damagedAt, started2);
    EXPECT_EQ(r.rows[1].state, Row::Accepted);
    EXPECT_EQ(r.rows[2].state, Row::MayHaveArrived);
    EXPECT_EQ(r.rows[3].state, Row::MayHaveArrived);

    QByteArray head = whole;
    head[whole.indexOf("拝啓")] = 'x';
    QByteArray version("velmora-send-journal\t2");
    JournalRecord::seal(version, 0);
    const struct {
        QByteArray bytes;
        Failure expected;
    } refused[] = {
        {head, Failure::journalHeadDamaged(dir.path(QStringLiteral("x.journal")))},
        {whole.left(whole.indexOf("begin")),
         Failure::journalHeadDamaged(dir.path(QStringLiteral("x.journal")))},
        {toCp932(QStringLiteral("Address,氏名\r\na@example.jp,山田\r\n")),
         Failure::notAJournal(dir.path(QStringLiteral("x.journal")))},
        {version + whole.mid(whole.indexOf('\n') + 1),
         Failure::journalVersion(dir.path(QStringLiteral("x.journal")), QStringLiteral("2"))},
    };
    for (const auto &c : refused) {
        const Result<JournalReport> read = readJournal(dir.write(QStringLiteral("x.journal"), c.bytes), Boot);
        ASSERT_FALSE(read.ok());
        EXPECT_EQ(read.failure().description, c.expected.description);
    }
}

TEST(SendJournal, TableDigestTellsTablesApart)
{
    const QStringList names = {"Address", "Name", "Note"};
    const RecipientTable base = tableOf({names, {"a@example.jp", "x,", "y"}, {"b@example.jp", "z", ""}});
    const QByteArray digest = tableDigest(base);
    // The bytes hashed are those journals already hold the digest of (shape, then each cell's
    // length and UTF-16 text), whatever computes the SHA-256.
    EXPECT_EQ(digest.toHex(), "48691901c5549152d99b8dce63110364b0deb5d9aa865e5470358f36839aa717");
    RecipientTable status = base;
    status.setCell(1, 0, StatusSent);
    EXPECT_EQ(tableDigest(status), digest);
    EXPECT_NE(tableDigest(tableOf({names, {"a@example.jp", "x,", "y"}, {"b@example.jp", "Z", ""}})), digest);
    EXPECT_NE(tableDigest(tableOf({names, {"a@example.jp", "x", ",y"}, {"b@example.jp", "z", ""}})), digest);
    EXPECT_NE(tableDigest(tableOf({names, {"a@example.jp", "x,", "y"}, {"b@example.jp", "", "z"}})), digest);

    JournalReport r;
    r.path = QStringLiteral("/state/run-1.journal");
    r.identity.source = QStringLiteral("ODBC");
    r.identity.odbcDataSource = QStringLiteral("顧客");
    r.identity.odbcTableOrSql = QStringLiteral("名簿");
    r.identity.rows = 2;
    r.identity.tableDigest = digest;
    EXPECT_FALSE(checkJournalTable(r, base));
    const std::optional<Failure> other =
        checkJournalTable(r, tableOf({names, {"a@example.jp", "x,", "y"}, {"c@example.jp", "z", ""}}));
    ASSERT_TRUE(other);
    EXPECT_EQ(
        other->description,
        Failure::journalOtherTable(r.path, QStringLiteral("データソース「顧客」の「名簿」")).description);
}

TEST(SendJournal, FolderAndFileArePrivate)
{
    ScratchDir dir;
    qputenv("XDG_STATE_HOME", QFile::encodeName(dir.path(QStringLiteral("state"))));
    const QString folder = journalFolder();
    EXPECT_EQ(folder, dir.path(QStringLiteral("state/velmora")));
    auto j = journal(folder, 1);
    struct stat st;
    ASSERT_EQ(::stat(QFile::encodeName(folder).constData(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0700u);
    ASSERT_EQ(::stat(QFile::encodeName(j->path()).constData(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0600u);

    ::chmod(QFile::encodeName(folder).constData(), 0755);
    journal(folder, 1, 1);
    ASSERT_EQ(::stat(QFile::encodeName(folder).constData(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0700u);
    qunsetenv("XDG_STATE_HOME");
}

TEST(SendJournal, StoreListsUnfinishedRunsAndKeepsThemFromTidying)
{
    ScratchDir dir;
    const QString folder = dir.path(QStringLiteral("velmora"));
    auto finished = journal(folder, 1, 1), stopped = journal(folder, 1, 2), abrupt = journal(folder, 1, 3),
         running = journal(folder, 1, 4);
    finished->closed(true);
    stopped->closed(false);
    abrupt.reset();
    const QString damaged =
        dir.write(QStringLiteral("velmora/run-20261208-090500-000-1.journal"), "velmora-send-");
    const QString pacing = dir.write(QStringLiteral("velmora/pacing.state"), "x");

    const JournalStore store(folder, Boot);
    std::vector<JournalStore::Entry> list = store.unfinished();
    ASSERT_EQ(list.size(), 3u);
    EXPECT_EQ(list[0].path, damaged);
    EXPECT_FALSE(list[0].report.ok());
    EXPECT_EQ(list[1].report->identity.startedAt, identity(1, 3).startedAt);
    EXPECT_EQ(list[2].path, stopped->path());

    const std::optional<Failure> busy = store.abandon(running->path());
    ASSERT_TRUE(busy);
    EXPECT_EQ(busy->description, Failure::journalInUse(running->path()).description);
    EXPECT_FALSE(store.abandon(stopped->path()));
    list = store.unfinished();
    EXPECT_EQ(list.size(), 2u);
    const QString abandoned = stopped->path().chopped(8) + QStringLiteral(".abandoned");
    EXPECT_TRUE(QFile::exists(abandoned));

    const QDateTime old = QDateTime::currentDateTime().addDays(-40);
    for (const QString &path : {finished->path(), abandoned, list[1].path, damaged, pacing}) {
        QFile f(path);
        ASSERT_TRUE(f.open(QIODevice::ReadWrite));
        f.setFileTime(old, QFileDevice::FileModificationTime);
    }
    EXPECT_EQ(store.removeOld(QDateTime::currentDateTime()), 2);
    EXPECT_FALSE(QFile::exists(finished->path()));
    EXPECT_FALSE(QFile::exists(abandoned));
    for (const QString &kept : {list[1].path, damaged, pacing, running->path()})
        EXPECT_TRUE(QFile::exists(kept)) << kept.toStdString();
}

TEST(SendJournal, AKilledWriterLosesNothingItRecorded)
{
    ScratchDir dir;
    auto j = journal(dir.root(), 100000);
    int told[2]; // the child tells each row whose records it wrote
    ASSERT_EQ(::pipe(told), 0);
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        ::close(told[0]);
        for (int row = 1; row <= 100000; ++row) {
            if (row % 64 == 1) {
                std::vector<int> group(64);
                std::iota(group.begin(), group.end(), row);
                j->declare(group);
            }
            j->started(row);
            j->outcome(row, State::Accepted, {});
            if (::write(told[1], &row, sizeof row) != sizeof row)
                break;
        }
        ::_exit(0);
    }
    ::close(told[1]);
    int last = 0, row = 0;
    while (last < 3000 && ::read(told[0], &row, sizeof row) == sizeof row)
        last = row;
    ::kill(child, SIGKILL);
    ::waitpid(child, nullptr, 0);
    ::close(told[0]);

    const JournalReport r = report(j->path());
    EXPECT_EQ(r.tail, JournalReport::Tail::Whole);
    EXPECT_EQ(r.ending, JournalReport::Ending::Abrupt);
    for (row = 1; row <= last; ++row)
        ASSERT_EQ(r.rows[row].state, Row::Accepted) << row;
    EXPECT_GE(r.accepted, last);
}

// A continuation appends to the same file: read back, the rows are what the continuation acted on
// and then what it did, whatever boot each part was written in.
TEST(SendJournal, AContinuationAppendsToTheSameFileAndReadsBackAsItActed)
{
    ScratchDir dir;
    auto j = journal(dir.root(), 5);
    j->declare({1, 2, 3});
    j->started(1);
    j->outcome(1, State::Accepted, {});
    j->started(2); // the machine lost power here
    const QString path = j->path();
    j.reset();
    auto states = [](const JournalReport &r) {
        std::vector<Row> s;
        for (size_t row = 1; row < r.rows.size(); ++row)
            s.push_back(r.rows[row].state);
        return s;
    };
    // The report the offer listed is taken while the file is as it was then and the boot the rows
    // are judged by is the same; a marked count shows which report was taken.
    JournalReport listed = report(path, Boot);
    listed.accepted = 99;
    EXPECT_EQ(SendJournal::reopen(path, LaterBoot, &listed).value()->report()->accepted, 1); // another boot
    EXPECT_EQ(SendJournal::reopen(path, Boot, &listed).value()->report()->accepted, 99);
    listed = report(path, LaterBoot);
    listed.accepted = 99;
    JournalReport stale = listed;
    std::unique_ptr<SendJournal> c = std::move(SendJournal::reopen(path, LaterBoot, &listed).value());
    EXPECT_EQ(c->report()->accepted, 99);
    const std::vector<Row> then = {Row::Accepted, Row::MayHaveArrived, Row::MayHaveArrived, Row::NotTried,
                                   Row::NotTried};
    EXPECT_EQ(states(*c->report()), then);
    // Held as a running journal is.
    EXPECT_EQ(JournalStore(dir.root()).abandon(path)->description, Failure::journalInUse(path).description);
    ASSERT_FALSE(c->resume());
    c->declare({2, 4, 5}); // row 2 again at the operator's word; cut off after row 4
    c->started(4);
    c->outcome(4, State::Accepted, {});
    c.reset();
    // Listed before the continuation wrote: read again.
    EXPECT_EQ(SendJournal::reopen(path, LaterBoot, &stale).value()->report()->accepted, 2);
    EXPECT_EQ(states(report(path, LaterBoot)),
              (std::vector<Row>{Row::Accepted, Row::MayHaveArrived, Row::MayHaveArrived, Row::Accepted,
                                Row::NotTried}));
    EXPECT_EQ(report(path, QStringLiteral("boot-3")).rows[5].state, Row::MayHaveArrived);

    // After a damaged record reading goes on at the continuation's first record.
    QByteArray damaged = bytesOf(path);
    damaged = damaged.left(damaged.indexOf("resumed")) + "started\t3\tdea";
    damaged[damaged.indexOf("outcome\t1")] = 'O';
    const QString damagedPath = dir.write(QStringLiteral("run-damaged.journal"), damaged);
    c = std::move(SendJournal::reopen(damagedPath, LaterBoot).value());
    ASSERT_FALSE(c->resume());
    c->declare({5});
    c->started(5);
    c->outcome(5, State::Refused, QStringLiteral("550 宛先がありません"));
    c->closed(true);
    const JournalReport d = report(damagedPath, LaterBoot);
    EXPECT_EQ(d.tail, JournalReport::Tail::Damaged);
    EXPECT_EQ(states(d), (std::vector<Row>{Row::MayHaveArrived, Row::MayHaveArrived, Row::MayHaveArrived,
                                           Row::MayHaveArrived, Row::Refused}));
    EXPECT_EQ(SendJournal::reopen(damagedPath).failure().description,
              Failure::journalFinished(damagedPath).description);
}

// Journals are read at every start: what a head claims costs nothing by itself, each record costs
// what its own bytes say, and a record the reader refuses changes no row.
TEST(SendJournal, HostileJournalsCostWhatTheFileHoldsAndARefusedRecordChangesNothing)
{
    ScratchDir dir;
    ASSERT_EQ(QProcess::execute(
                  QStringLiteral("/usr/bin/python3"),
                  {QStringLiteral(VELMORA_TEST_DATA "/untrusted/make_journal_repros.py"), dir.root()}),
              0);
    const auto read = [&](const char *name) { return report(dir.path(QString::fromLatin1(name)), "b"); };
    const JournalReport huge = read("journal-rows-2147483647.journal");
    EXPECT_EQ(huge.notTried, 2147483647);
    EXPECT_EQ(huge.rows[2147483647].state, Row::NotTried);
    EXPECT_EQ(read("journal-rows-50000000.journal").notTried, 50000000);
    for (const char *name : {"journal-declare-blowup.journal", "journal-resumed-blowup.journal"}) {
        const JournalReport r = read(name);
        EXPECT_EQ(r.tail, JournalReport::Tail::Damaged) << name;
        EXPECT_EQ(r.mayHaveArrived, 1000000) << name;
    }
    // Rows a power of two apart do not share one chain of the row index (which took seconds).
    constexpr int Apart = 1 << 16, Named = 30000;
    auto strided = std::move(SendJournal::create(identity(Apart * Named), dir.root(), Boot).value());
    const QString stridedPath = strided->path();
    strided.reset();
    QByteArray records;
    for (int k = 1; k <= Named; ++k) {
        for (const QByteArray &record : {QByteArray("declare\t"), QByteArray("started\t")}) {
            const qsizetype at = records.size();
            records += record + QByteArray::number(k * Apart);
            JournalRecord::seal(records, at);
        }
        const qsizetype at = records.size();
        records += "outcome\t" + QByteArray::number(k * Apart) + "\taccepted\t";
        JournalRecord::seal(records, at);
    }
    const JournalReport far =
        report(dir.write(QStringLiteral("strided.journal"), bytesOf(stridedPath) + records));
    EXPECT_EQ(far.accepted, Named);
    EXPECT_EQ(far.rows[size_t(Apart) * 777].state, Row::Accepted);
    EXPECT_EQ(far.rows[size_t(Apart) * 777 + 1].state, Row::NotTried);
    for (const char *name : {"journal-partial-declare.journal", "journal-started-redeclared.journal"}) {
        const JournalReport r = read(name);
        EXPECT_EQ(r.tail, JournalReport::Tail::Torn) << name;
        EXPECT_EQ(r.rows[1].state, Row::MayHaveArrived) << name;
        EXPECT_EQ(r.rows[2].state, Row::NotTried) << name;
    }
}

// The rows chosen when the run began are kept with its head; a close synced after everything before
// it proves that a row only declared was never sent, whatever boot reads it.
TEST(SendJournal, ChosenRowsAndACleanCloseReadTheSameAfterARestart)
{
    ScratchDir dir;
    RunIdentity id = identity(5);
    id.chosenRows = {4, 1, 3};
    auto j = std::move(SendJournal::create(id, dir.root(), Boot).value());
    j->declare({1, 3, 4});
    j->started(1);
    j->outcome(1, State::Accepted, {});
    j->closed(false);
    for (const QString &boot : {Boot, LaterBoot}) {
        const JournalReport r = report(j->path(), boot);
        EXPECT_EQ(r.ending, JournalReport::Ending::Stopped);
        EXPECT_EQ(r.rows[2].state, Row::LeftOut);
        EXPECT_EQ(r.rows[3].state, Row::NotTried) << boot.toStdString();
        EXPECT_EQ(r.rows[5].state, Row::LeftOut);
        EXPECT_EQ(r.leftOut, 2);
        EXPECT_EQ(r.notTried, 2);
    }
    // A record about a row the run did not choose is not this run's.
    QByteArray bytes = bytesOf(j->path());
    QByteArray stray = "started\t2";
    JournalRecord::seal(stray, 0);
    const JournalReport r = report(dir.write(QStringLiteral("stray.journal"), bytes + stray), Boot);
    EXPECT_EQ(r.tail, JournalReport::Tail::Torn);
    EXPECT_EQ(r.rows[2].state, Row::LeftOut);
}

// A file's stamp is its size and SHA-256, over files larger than one read; a missing one has none.
TEST(FileStamp, IsTheSizeAndSha256OfTheWholeFile)
{
    ScratchDir dir;
    const std::optional<FileStamp> abc = stampOf(dir.write("abc.pdf", "abc"));
    ASSERT_TRUE(abc);
    EXPECT_EQ(abc->size, 3);
    EXPECT_EQ(abc->sha256.toHex(), "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
    const QByteArray large(600 * 1024, 'a');
    const std::optional<FileStamp> big = stampOf(dir.write("big.pdf", large));
    ASSERT_TRUE(big);
    EXPECT_EQ(big->size, large.size());
    EXPECT_EQ(big->sha256, QCryptographicHash::hash(large, QCryptographicHash::Sha256));
    EXPECT_FALSE(stampOf(dir.path("gone.pdf")));
}

// Records are read into the fields of the one before: nothing of a longer or escaped record stays.
TEST(JournalRecord, FieldsOfOneRecordNeverCarryIntoTheNext)
{
    const auto sealed = [](const QList<QByteArray> &fields) {
        QByteArray out;
        for (const QByteArray &f : fields)
            JournalRecord::addField(out, 0, QByteArrayView(f));
        JournalRecord::seal(out, 0);
        out.chop(1);
        return out;
    };
    QList<QByteArray> fields;
    const QList<QByteArray> escaped{"outcome", "12", "refused", "550\t\n\r\\ x\tend"};
    ASSERT_TRUE(JournalRecord::open(sealed(escaped), fields));
    EXPECT_EQ(fields, escaped);
    ASSERT_TRUE(JournalRecord::open(sealed({"started", "3"}), fields));
    EXPECT_EQ(fields, (QList<QByteArray>{"started", "3"}));
    ASSERT_TRUE(JournalRecord::open(sealed({"outcome", "3", "accepted", ""}), fields));
    EXPECT_EQ(fields, (QList<QByteArray>{"outcome", "3", "accepted", ""}));
    QByteArray bad = "x\\q";
    JournalRecord::seal(bad, 0);
    bad.chop(1);
    EXPECT_FALSE(JournalRecord::open(bad, fields));
    EXPECT_TRUE(fields.isEmpty());
}
