#pragma once

#include <QByteArray>
#include <QString>

// Where a message goes, as read from the operator's server text.
struct MailServer {
    enum class Kind {
        Smtp,         // "host" or "host:port": plain SMTP, never authenticates
        SmtpStartTls, // "smtp://[user[:password]@]host[:port]": STARTTLS required
        Smtps,        // "smtps://[user[:password]@]host[:port]": TLS from the first byte
        Outbox,       // "file:///folder": numbered .eml files instead of sending
    };

    Kind kind = Kind::Smtp;
    QString host; // ASCII (IDN names in their ACE form), IPv6 without brackets
    int port = 25;
    QString user;
    QString password; // empty: looked up in ~/.netrc
    QString folder;   // Outbox only

    // The URL handed to libcurl: scheme, host and port, and the user when the password is to
    // come from ~/.netrc; a password from the server text goes to libcurl separately.
    QByteArray curlUrl() const;
    // "host:port" as the operator would recognise it in an error text.
    QString endpoint() const;
};

struct MailServerParse {
    MailServer server;
    QString error; // empty when the text was understood
};

MailServerParse parseMailServer(const QString &text);

// The server text without its password ("smtps://taro@host:465" for "smtps://taro:secret@host:465"),
// everything else exactly as typed; what is kept in the settings file. Texts the parser refuses
// lose their password the same way.
QString mailServerWithoutPassword(const QString &text);

// The server text with its password shown as "***", for quoting the text in a message; also for
// texts the parser refuses.
QString maskMailServerPassword(const QString &text);
