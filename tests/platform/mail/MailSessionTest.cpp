#include "platform/mail/MailSession.h"
#include "MailTestSupport.h"
#include "TestEnvironment.h"

#include <QDir>
#include <QRegularExpression>

namespace
{

using Kind = MailOutcome::Kind;

class Session : public MailServerTest
{
  protected:
    std::unique_ptr<MailSession> open(const QString &server = {})
    {
        Result<std::unique_ptr<MailSession>> s =
            MailSession::open(mailTargetOf(server.isEmpty() ? this->server->hostPort() : server, Sender, {}));
        EXPECT_TRUE(s.ok()) << (s.ok() ? "" : str(s.failure().description));
        return s.ok() ? std::move(s.value()) : nullptr;
    }
    static MailContent mail(const QString &to)
    {
        return {to, QStringLiteral("件名 ") + to, QStringLiteral("本文\r\n") + to, false};
    }
    // Sends every mail with the one after it as `next`; the outcomes in order.
    static std::vector<MailOutcome> run(MailSession &s, const std::vector<MailContent> &mails)
    {
        std::vector<MailOutcome> outcomes;
        for (size_t i = 0; i < mails.size(); ++i)
            outcomes.push_back(s.send(mails[i], i + 1 < mails.size() ? &mails[i + 1] : nullptr));
        return outcomes;
    }
    void expectStored(const QStringList &recipients)
    {
        ASSERT_EQ(server->messages(), recipients.size());
        for (int i = 0; i < recipients.size(); ++i)
            EXPECT_EQ(server->envelope(i + 1).value("rcpt_tos").toArray(), QJsonArray{recipients[i]}) << i;
    }
};

TEST_F(Session, NextMailsEnvelopeRidesWithTheEndOfDataOneRoundTripEach)
{
    std::unique_ptr<MailSession> s = open();
    ASSERT_TRUE(s);
    std::vector<MailContent> mails;
    QStringList recipients;
    for (int i = 0; i < 6; ++i) {
        recipients += QStringLiteral("user%1@example.com").arg(i);
        mails.push_back(mail(recipients.back()));
    }
    for (const MailOutcome &o : run(*s, mails))
        EXPECT_TRUE(o.accepted()) << str(o.description);
    expectStored(recipients);
    EXPECT_EQ(server->connections(), 1);
    EXPECT_EQ(server->stats().value("ahead").toInt(), 5) << "an envelope waited for the previous reply";
    EXPECT_EQ(str(decodeMessage(server->messagePath(6)).value("subject").toString()), str(mails[5].subject));

    // Without `next` each mail waits for the previous one's reply; an envelope sent ahead for a mail
    // that the caller then does not send is dropped with the session, and nothing arrives for it.
    server->reset();
    EXPECT_TRUE(s->send(mails[0]).accepted());
    EXPECT_TRUE(s->send(mails[1], &mails[2]).accepted());
    s->close();
    EXPECT_TRUE(s->send(mails[3], &mails[4]).accepted());
    EXPECT_TRUE(s->send(mails[0]).accepted()); // not the mail announced
    expectStored({recipients[0], recipients[1], recipients[3], recipients[0]});
    EXPECT_EQ(server->stats().value("ahead").toInt(), 2);
    EXPECT_EQ(server->connections(), 2) << "the session was not cut";
}

// Every CC and BCC address gets its own RCPT TO behind the main one, also in an envelope sent ahead;
// a copy refused (by the server or by the address check) is only named, the main one's refusal is
// the mail's.
TEST_F(Session, CopiesGoInTheEnvelopeAndOnlyTheMainRefusalStopsTheMail)
{
    const auto withCopies = [](const QString &to, const QStringList &cc, const QStringList &bcc) {
        MailContent m = mail(to);
        m.cc = cc;
        m.bcc = bcc;
        return m;
    };
    const std::vector<MailContent> mails = {
        withCopies("a@example.com", {"b@example.com", QStringLiteral("<c@例え.テスト>")},
                   {"d@example.com", "a@EXAMPLE.com", "b@example.com", ""}),
        withCopies("x@example.com", {"gone@example.com", "bad@@example.com"}, {"e@example.com"}),
        withCopies("nobody@example.com", {"f@example.com"}, {}),
        withCopies("g@example.com", {}, {"h@example.com"}),
        withCopies("i@example.com", {"j@example.com"}, {"k@example.com"}),
    };
    const auto check = [&](TestSmtpServer &smtp, MailSession &s, int connections) {
        smtp.rule("RCPT", "reply", "550 5.1.1 <gone@example.com>: User unknown", "gone@", -1);
        smtp.rule("RCPT", "reply", "550 5.1.1 <nobody@example.com>: User unknown", "nobody@", -1);
        const std::vector<MailOutcome> o = run(s, mails);
        EXPECT_TRUE(o[0].accepted() && o[0].copiesRefused.isEmpty()) << str(o[0].copiesRefused);
        EXPECT_TRUE(o[1].accepted()) << str(o[1].description);
        const QStringList refused = o[1].copiesRefused.split("\r\n");
        ASSERT_EQ(refused.size(), 2) << str(o[1].copiesRefused);
        EXPECT_TRUE(refused.filter("bad@@example.com").size() == 1 &&
                    refused.filter("gone@example.com").filter("550 5.1.1").size() == 1)
            << str(o[1].copiesRefused);
        EXPECT_EQ(int(o[2].kind), int(Kind::Refused));
        EXPECT_TRUE(o[2].replyText.contains("nobody@")) << str(o[2].replyText);
        for (int i : {3, 4})
            EXPECT_TRUE(o[i].accepted() && o[i].copiesRefused.isEmpty()) << i << str(o[i].description);
        const std::vector<QJsonArray> envelopes = {
            {"a@example.com", "b@example.com", "c@xn--r8jz45g.xn--zckzah", "d@example.com"},
            {"x@example.com", "e@example.com"},
            {"g@example.com", "h@example.com"},
            {"i@example.com", "j@example.com", "k@example.com"}};
        ASSERT_EQ(smtp.messages(), int(envelopes.size()));
        for (int i = 0; i < int(envelopes.size()); ++i)
            EXPECT_EQ(smtp.envelope(i + 1).value("rcpt_tos").toArray(), envelopes[size_t(i)]) << i;
        // The address itself, not the tail of a Message-ID such as <…9d@example.com>.
        EXPECT_FALSE(QString::fromLatin1(smtp.rawMessage(1))
                         .contains(QRegularExpression(QStringLiteral("(^|[^A-Za-z0-9._%+-])d@example\\.com"))))
            << "a blind copy in a header";
        EXPECT_EQ(headerValues(decodeMessage(smtp.messagePath(2)), "Cc"), QStringList{"gone@example.com"});
        EXPECT_EQ(smtp.connections(), connections);
    };
    std::unique_ptr<MailSession> s = open();
    ASSERT_TRUE(s);
    // f@ is accepted for the refused mail: the DATA sent with it opens, and only a cut session stops it.
    check(*server, *s, 2);
    EXPECT_EQ(server->stats().value("ahead").toInt(), 3) << "an envelope with copies waited";

    TestSmtpServer oneByOne({"--no-pipelining"});
    std::unique_ptr<MailSession> plain = open(oneByOne.hostPort());
    ASSERT_TRUE(oneByOne.running() && plain);
    check(oneByOne, *plain, 1);

    ScratchDir dir;
    const MailOutcome stored = open("file://" + dir.path("out"))->send(mails[1]);
    EXPECT_TRUE(stored.accepted() && stored.copiesRefused.contains("bad@@example.com") &&
                !stored.copiesRefused.contains("gone@"))
        << str(stored.copiesRefused);
}

TEST_F(Session, BeforeEndRunsJustBeforeTheEndOfDataAndNotForARefusedRecipient)
{
    server->rule("RCPT", "reply", "550 5.1.1 <nobody@example.com>: Recipient address rejected: User unknown",
                 "nobody@");
    std::unique_ptr<MailSession> s = open();
    ASSERT_TRUE(s);
    const std::vector<MailContent> mails = {mail("a@example.com"), mail("nobody@example.com"),
                                            mail("c@example.com")};
    std::vector<int> storedWhenCalled;
    std::vector<MailOutcome> outcomes;
    for (size_t i = 0; i < mails.size(); ++i)
        outcomes.push_back(s->send(mails[i], i + 1 < mails.size() ? &mails[i + 1] : nullptr, [&] {
            storedWhenCalled.push_back(server->messages());
            return true;
        }));
    EXPECT_TRUE(outcomes[0].accepted());
    EXPECT_EQ(int(outcomes[1].kind), int(Kind::Refused));
    EXPECT_EQ(outcomes[1].replyCode, 550);
    EXPECT_EQ(str(outcomes[1].enhancedCode), "5.1.1");
    EXPECT_TRUE(outcomes[1].replyText.startsWith("550 5.1.1 <nobody@example.com>"))
        << str(outcomes[1].replyText);
    EXPECT_TRUE(outcomes[1].description.contains(QStringLiteral("宛先のアドレス")))
        << str(outcomes[1].description);
    EXPECT_TRUE(outcomes[2].accepted());
    EXPECT_EQ(storedWhenCalled, (std::vector<int>{0, 1})) << "called for the refused mail, or after its end";
    expectStored({"a@example.com", "c@example.com"});

    // In the outbox the file does not exist yet when it runs.
    ScratchDir dir;
    std::unique_ptr<MailSession> outbox = open("file://" + dir.path("out"));
    ASSERT_TRUE(outbox && outbox->isOutbox());
    bool existed = true;
    EXPECT_TRUE(outbox
                    ->send(mails[0], &mails[2],
                           [&] {
                               existed = QFile::exists(dir.path("out/000001.eml"));
                               return true;
                           })
                    .accepted());
    EXPECT_FALSE(existed);
    EXPECT_TRUE(QFile::exists(dir.path("out/000001.eml")));
}

// The caller could not record the start of a mail: its end of data is never written, so the server
// discards it (also a large mail whose bulk went ahead), and the next mail goes on a new session.
TEST_F(Session, AMailHeldBackAtItsEndOfDataReachesNobody)
{
    std::unique_ptr<MailSession> s = open();
    MailContent large = mail("c@example.com");
    large.body = QString(QString(76, u'x') + QStringLiteral("\r\n")).repeated(5000);
    const MailContent b = mail("b@example.com");
    const auto no = [] { return false; };
    EXPECT_TRUE(s->send(mail("a@example.com"), &b).accepted());
    EXPECT_EQ(str(s->send(b, &large, no).description), str(heldBackOutcome().description));
    EXPECT_EQ(int(s->send(large, nullptr, no).kind), int(Kind::LocalFailure));
    EXPECT_TRUE(s->send(mail("d@example.com")).accepted());
    expectStored({"a@example.com", "d@example.com"});
    EXPECT_EQ(server->connections(), 3);
    ScratchDir dir;
    EXPECT_EQ(int(open("file://" + dir.path("out"))->send(mail("a@example.com"), nullptr, no).kind),
              int(Kind::LocalFailure));
    EXPECT_FALSE(QFile::exists(dir.path("out/000001.eml")));
}

TEST_F(Session, ClosingReplyMidRunLosesNoMailAndSendsNoneTwice)
{
    std::unique_ptr<MailSession> s = open();
    ASSERT_TRUE(s);
    std::vector<MailContent> mails;
    for (const char *to :
         {"a@example.com", "b@example.com", "c@example.com", "d@example.com", "e@example.com"})
        mails.push_back(mail(to));
    EXPECT_TRUE(s->send(mails[0], &mails[1]).accepted());
    // Refused at the end of b's data; then the envelope sent ahead for d meets a closing server.
    server->rule("DATA_END", "reply_close", "421 4.7.0 Try again later, closing connection.");
    const MailOutcome b = s->send(mails[1], &mails[2]);
    EXPECT_EQ(int(b.kind), int(Kind::Temporary));
    EXPECT_EQ(b.replyCode, 421);
    EXPECT_EQ(str(b.enhancedCode), "4.7.0");
    EXPECT_TRUE(s->send(mails[2], &mails[3]).accepted());
    server->rule("MAIL", "reply_close", "421 4.3.2 Service shutting down");
    EXPECT_TRUE(s->send(mails[3], &mails[4]).accepted());
    EXPECT_TRUE(s->send(mails[4]).accepted());
    expectStored({"a@example.com", "c@example.com", "d@example.com", "e@example.com"});
    EXPECT_EQ(server->connections(), 3);
}

TEST_F(Session, SilenceAfterTheEndOfDataMayHaveArrivedAndTheNextMailGoesOnANewSession)
{
    std::unique_ptr<MailSession> s = open();
    ASSERT_TRUE(s);
    const std::vector<MailContent> mails = {mail("a@example.com"), mail("b@example.com"),
                                            mail("c@example.com")};
    EXPECT_TRUE(s->send(mails[0], &mails[1]).accepted());
    server->rule("DATA_END", "stall", {}, {}, 1, true);
    const MailOutcome b = s->send(mails[1], &mails[2]);
    EXPECT_EQ(int(b.kind), int(Kind::MayHaveArrived));
    EXPECT_EQ(b.replyCode, 0);
    EXPECT_TRUE(b.description.contains(QStringLiteral("届いている可能性"))) << str(b.description);
    EXPECT_TRUE(s->send(mails[2]).accepted());
    expectStored({"a@example.com", "b@example.com", "c@example.com"});
    EXPECT_EQ(server->connections(), 2);
}

TEST_F(Session, UnusableSettingsAndFailuresAreToldApart)
{
    ScratchDir dir;
    struct Case {
        QString server, sender, attachment, expected;
        int number;
    };
    const Case cases[] = {
        {"smtp://", Sender, {}, QStringLiteral("メールサーバーの指定"), FailureNumber::InvalidProcedureCall},
        {server->hostPort(),
         "Info <info@>",
         {},
         QStringLiteral("送信者のメールアドレス"),
         FailureNumber::InvalidProcedureCall},
        {server->hostPort(), Sender, dir.path("gone.pdf"), "gone.pdf", FailureNumber::PathFileAccessError},
    };
    for (const Case &c : cases) {
        const Result<std::unique_ptr<MailSession>> s = MailSession::open(mailTargetOf(
            c.server, c.sender, c.attachment.isEmpty() ? QStringList() : QStringList{c.attachment}));
        ASSERT_FALSE(s.ok()) << str(c.expected);
        EXPECT_TRUE(s.failure().description.contains(c.expected)) << str(s.failure().description);
        EXPECT_EQ(s.failure().number, c.number);
    }

    std::unique_ptr<MailSession> s = open();
    ASSERT_TRUE(s);
    EXPECT_EQ(int(s->send(mail("taro@@example.com")).kind), int(Kind::Refused));
    EXPECT_EQ(int(s->send({"<taro@example.com>", "a\r\nBcc: spy@example.com", "b", false}).kind),
              int(Kind::Refused));
    server->rule("MAIL", "reply", "550 5.7.1 <info@example.com>: sender not allowed");
    const MailOutcome policy = s->send(mail("taro@example.com"));
    EXPECT_EQ(int(policy.kind), int(Kind::QuotaOrPolicy));
    EXPECT_TRUE(policy.description.contains(QStringLiteral("送信者のアドレス"))) << str(policy.description);
    EXPECT_EQ(server->connections(), 1) << "a refused address or subject reached the server";

    const MailOutcome down =
        this->open(QStringLiteral("127.0.0.1:%1").arg(freePort()))->send(mail("a@example.com"));
    EXPECT_EQ(int(down.kind), int(Kind::Unreachable));
    EXPECT_EQ(str(s->serverForDisplay()), str(server->hostPort()));
    EXPECT_EQ(str(this->open("smtps://taro:secret@mail.example.com")->serverForDisplay()),
              "smtps://taro@mail.example.com");

    // Unwritable outbox folder: a file where the folder should be.
    const QString blocked = dir.write("blocked", "x");
    EXPECT_EQ(int(open("file://" + blocked + "/out")->send(mail("a@example.com")).kind),
              int(Kind::LocalFailure));
}

} // namespace
