#include "platform/mail/MailArguments.h"
#include "platform/mail/MailServer.h"

#include <gtest/gtest.h>

namespace
{

std::string s(const QString &q)
{
    return q.toStdString();
}

TEST(ServerText, EveryDocumentedFormIsUnderstood)
{
    struct Case {
        QString text;
        MailServer::Kind kind;
        QString host;
        int port;
        QString user, password;
        QByteArray url;
    };
    const Case cases[] = {
        {"mail.example.com", MailServer::Kind::Smtp, "mail.example.com", 25, "", "",
         "smtp://mail.example.com:25"},
        {"mail.example.com:2525", MailServer::Kind::Smtp, "mail.example.com", 2525, "", "",
         "smtp://mail.example.com:2525"},
        {"192.0.2.7", MailServer::Kind::Smtp, "192.0.2.7", 25, "", "", "smtp://192.0.2.7:25"},
        {"[2001:db8::1]:587", MailServer::Kind::Smtp, "2001:db8::1", 587, "", "", "smtp://[2001:db8::1]:587"},
        {"smtp://mail.example.com", MailServer::Kind::SmtpStartTls, "mail.example.com", 25, "", "",
         "smtp://mail.example.com:25"},
        {"smtp://taro@mail.example.com:587/", MailServer::Kind::SmtpStartTls, "mail.example.com", 587, "taro",
         "", "smtp://taro@mail.example.com:587"},
        {"SMTPS://taro%40example.com:p%40ss:w@Mail.Example.com", MailServer::Kind::Smtps, "mail.example.com",
         465, "taro@example.com", "p@ss:w", "smtps://mail.example.com:465"},
        {"メール.example.jp:25", MailServer::Kind::Smtp, "xn--4dkua4c.example.jp", 25, "", "",
         "smtp://xn--4dkua4c.example.jp:25"},
    };
    for (const Case &c : cases) {
        const MailServerParse p = parseMailServer(c.text);
        ASSERT_TRUE(p.error.isEmpty()) << s(c.text) << ": " << s(p.error);
        EXPECT_EQ(p.server.kind, c.kind) << s(c.text);
        EXPECT_EQ(s(p.server.host), s(c.host));
        EXPECT_EQ(p.server.port, c.port) << s(c.text);
        EXPECT_EQ(s(p.server.user), s(c.user));
        EXPECT_EQ(s(p.server.password), s(c.password));
        EXPECT_EQ(p.server.curlUrl().toStdString(), c.url.toStdString());
    }

    // OAuth 2.0: the user goes to libcurl beside the URL, never into it (~/.netrc has nothing for it).
    const MailServerParse oauth = parseMailServer("smtp+oauth://taro%40example.jp@smtp.office365.com:587");
    ASSERT_TRUE(oauth.error.isEmpty()) << s(oauth.error);
    EXPECT_TRUE(oauth.server.oauth);
    EXPECT_EQ(oauth.server.kind, MailServer::Kind::SmtpStartTls);
    EXPECT_EQ(s(oauth.server.user), "taro@example.jp");
    EXPECT_EQ(oauth.server.curlUrl().toStdString(), "smtp://smtp.office365.com:587");
    EXPECT_EQ(s(oauth.server.scheme()), "smtp+oauth");
    EXPECT_EQ(s(parseMailServer("SMTPS+OAUTH://taro@smtp.gmail.com").server.scheme()), "smtps+oauth");
    for (const QString refused :
         {"smtp+oauth://smtp.office365.com:587", "smtps+oauth://taro:pw@smtp.gmail.com"})
        EXPECT_FALSE(parseMailServer(refused).error.isEmpty()) << s(refused);

    const MailServerParse outbox = parseMailServer("file:///tmp/%E9%80%81%E4%BF%A1/out/");
    ASSERT_TRUE(outbox.error.isEmpty()) << s(outbox.error);
    EXPECT_EQ(outbox.server.kind, MailServer::Kind::Outbox);
    EXPECT_EQ(s(outbox.server.folder), "/tmp/送信/out");
}

TEST(ServerText, MalformedOrUnsafeTextsAreRefused)
{
    const QString bad[] = {
        "",
        "mail.example.com:0",
        "mail.example.com:00000",
        "[::1]:0",
        "smtp://mail.example.com:0",
        "smtps://taro@mail.example.com:0/",
        "smtps://mail.example.com:00",
        "mail.example.com:65536",
        "mail.example.com:",
        "mail.example.com:25x",
        "taro:secret@mail.example.com", // credentials only with TLS forms
        "2001:db8::1",                  // IPv6 needs brackets
        "[2001:db8::1",
        "mail example.com",
        "mail.example.com\r\nRCPT TO:<spy@example.com>",
        "http://mail.example.com",
        "smtp://mail.example.com/extra",
        "smtp://mail.example.com?x=1",
        "smtp://",
        "file://fileserver/share",
        "file:relative/folder",
        "-mail.example.com",
    };
    for (const QString &text : bad)
        EXPECT_FALSE(parseMailServer(text).error.isEmpty()) << "accepted: " << s(text);
}

TEST(ServerText, ThePasswordIsLeftOutForSavingAndMaskedInMessages)
{
    EXPECT_EQ(s(mailServerWithoutPassword("SMTPS://taro%40example.com:p%40ss:w@Mail.Example.com:465/")),
              "SMTPS://taro%40example.com@Mail.Example.com:465/");
    EXPECT_EQ(s(mailServerWithoutPassword("smtps://taro:hi@mi tsu@mail.example.jp")),
              "smtps://taro@mail.example.jp");
    for (const QString kept :
         {"smtp://taro@[2001:db8::1]:587", "[2001:db8::1]:25", "file:///home/taro/a:b@c"})
        EXPECT_EQ(s(mailServerWithoutPassword(kept)), s(kept));
    // Refused texts are quoted with the password masked, also those the parser cannot read.
    for (const QString text :
         {"smtps://taro:himitsu@mail.example.jp:99999", "smtp:///taro:himitsu@mail.example.jp",
          "smtps://taro:himi#tsu@mail.example.jp", "smtps://taro:himi/tsu@@mail.example.jp:0"}) {
        const QString error = parseMailServer(text).error;
        EXPECT_TRUE(error.contains(QStringLiteral("taro:***@mail.example.jp")) && !error.contains(u"himi"))
            << s(error);
    }
}

TEST(Recipients, HeaderElementChoosesTheBodyType)
{
    MailRecipient r = parseRecipients(">Content-Type: text/plain;\t<taro@example.com>");
    EXPECT_TRUE(r.error.isEmpty()) << s(r.error);
    EXPECT_FALSE(r.html);
    EXPECT_EQ(s(r.address), "taro@example.com");

    r = parseRecipients(">Content-Type: text/html;\t<山田@例え.jp>");
    EXPECT_TRUE(r.error.isEmpty()) << s(r.error);
    EXPECT_TRUE(r.html);
    EXPECT_EQ(s(r.address), "山田@xn--r8jz45g.jp"); // the domain as envelope and header carry it

    r = parseRecipients("<postmaster>");
    EXPECT_TRUE(r.error.isEmpty()) << s(r.error);
    EXPECT_FALSE(r.html);
    EXPECT_EQ(s(r.address), "postmaster");
}

TEST(Recipients, AnythingButOneAddressAndTheTwoHeaderLinesIsRefused)
{
    const QString bad[] = {
        "",
        ">Content-Type: text/plain;",
        ">Bcc: spy@example.com\t<taro@example.com>",
        ">Content-Type: text/plain; charset=iso-8859-1\t<taro@example.com>",
        ">content-type: text/plain;\t<taro@example.com>",
        ">Content-Type: text/plain;\t>Content-Type: text/html;\t<taro@example.com>",
        ">Content-Type: text/plain;\t<taro@example.com>\t<spy@example.com>",
        ">Content-Type: text/plain;\t<taro@example.com\t<spy@example.com>>",
        ">Content-Type: text/plain;\t<ta\tro@example.com>",
        ">Content-Type: text/plain;\t<x\r\nBcc: spy@example.com>",
        ">Content-Type: text/plain;\t<taro@example.com>\r\n",
        QStringLiteral(">Content-Type: text/plain;\t<taro@example.com") + QChar(0) + "spy@example.com>",
        ">Content-Type: text/plain;\t<>",
        ">Content-Type: text/plain;\ttaro@example.com",
        ">Content-Type: text/plain;\t<taro@example.com>,<spy@example.com>",
        ">Content-Type: text/plain;\t<Taro <taro@example.com>>",
        ">Content-Type: text/plain;\t<taro @example.com>",
        ">Content-Type: text/plain;\t\t<taro@example.com>",
        // read by a mail parser as something other than one plain address
        "<taro@evil.example@good.example>",
        "<spy:taro@example.com>",
        "<@例え.jp>",
        "<taro@>",
        "<taro@example.com.>",
        "<taro(comment)@example.com>",
        "<taro..x@example.com>",
        "<taro@-example.com>",
        "<taro@exa_mple.com>",
        "<taro@[192.0.2.300]>",
        "<taro@xn--例え.jp>",
        "<taro@ab--例え.jp>", // converted by Qt, but not back by GMime: raw UTF-8 in the header
        "<taro@xn--ls8h.la>",
        "<ta.\"ro x\"@example.com>", // SMTP has no mixed local parts
        "<\"taro@example.com>",
    };
    for (const QString &text : bad)
        EXPECT_FALSE(parseRecipients(text).error.isEmpty()) << "accepted: " << s(text);
}

TEST(Recipients, AddressesAreTakenExactlyAsAMailParserReadsThem)
{
    struct Case {
        QString written, address;
    };
    const Case cases[] = {
        {"taro@example.com", "taro@example.com"},
        {"\"spy:taro\"@example.com", "\"spy:taro\"@example.com"},
        {"taro+tag@sub.example.co.jp", "taro+tag@sub.example.co.jp"},
        {"taro@例え.jp", "taro@xn--r8jz45g.jp"},
        {"taro@xn--r8jz45g.jp", "taro@xn--r8jz45g.jp"},
        {"たろう@example.jp", "たろう@example.jp"}, // for servers that offer SMTPUTF8
        {"taro@[192.0.2.1]", "taro@[192.0.2.1]"},
        {"taro@[IPv6:2001:db8::1]", "taro@[IPv6:2001:db8::1]"},
        {"PostMaster", "PostMaster"},
    };
    for (const Case &c : cases) {
        const MailRecipient r = parseRecipients(u'<' + c.written + u'>');
        EXPECT_TRUE(r.error.isEmpty()) << s(c.written) << ": " << s(r.error);
        EXPECT_EQ(s(r.address), s(c.address));
    }
}

TEST(Sender, DisplayNameAndAddressAreSeparated)
{
    struct Case {
        QString text, name, address;
    };
    const Case cases[] = {
        {"株式会社サンプル <info@example.com>", "株式会社サンプル", "info@example.com"},
        {"\"Sample, Inc.\" <info@example.com>", "Sample, Inc.", "info@example.com"},
        {"info@example.com", "", "info@example.com"},
        {"  営業部||　担当 <sales||@example.com>  ", "営業部　担当", "sales@example.com"},
        {"<info@example.com>", "", "info@example.com"},
    };
    for (const Case &c : cases) {
        const MailSender m = parseSender(c.text);
        ASSERT_TRUE(m.error.isEmpty()) << s(c.text) << ": " << s(m.error);
        EXPECT_EQ(s(m.name), s(c.name));
        EXPECT_EQ(s(m.address), s(c.address));
    }

    const QString bad[] = {
        "Sample <info@example.com>\r\nBcc: spy@example.com",
        "Sample\r\nBcc: spy@example.com <info@example.com>",
        "Sample\t<info@example.com>",
        "株式会社サンプル",
        "Sample <info>",
        "Sample info@example.com>",
        "Sample <in fo@example.com>",
        "Sample <user@evil.example@good.example>",
        "user@evil.example@good.example",
        "Sample <@例え.jp>",
        "Sample <a:b@example.com>",
        "",
    };
    for (const QString &text : bad)
        EXPECT_FALSE(parseSender(text).error.isEmpty()) << "accepted: " << s(text);
}

} // namespace
