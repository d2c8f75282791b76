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
    // "smtp+oauth://user@host:587", "smtps+oauth://user@host": the user signs in with OAuth 2.0
    // and the session authenticates with SASL XOAUTH2; there is never a password.
    bool oauth = false;

    // The URL handed to libcurl: scheme, host and port, and the user when the password is to
    // come from ~/.netrc; a password from the server text goes to libcurl separately.
    // An OAuth server's user goes to libcurl separately too: ~/.netrc has nothing for it.
    QByteArray curlUrl() const;
    // "host:port" as the operator would recognise it in an error text.
    QString endpoint() const;
    // The scheme of the server text in lower case ("smtps", "smtp+oauth"), part of a keyring key.
    QString scheme() const;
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
