// Update feeds and files signed with a key pair the test makes. Header-only: a target that
// includes it links libsodium itself.
#pragma once

#include <QByteArray>
#include <QString>
#include <QStringList>

#include <sodium.h>

namespace quill::test {

// Each UpdateSigningKey gets a fresh Ed25519 key pair from libsodium and signs raw data or release
// statements with it. signRelease hashes the file with SHA-256 and writes the version, the length
// and the hex digest into a fixed text statement, then signs those bytes, so a verifier must
// rebuild them exactly. FeedItem::xml renders one RSS item and leaves out its empty parts.
// updateFeed wraps the items in an RSS 2.0 channel that declares the qb namespace.
class UpdateSigningKey
{
public:
    UpdateSigningKey()
    {
        // sodium_init must run before any other libsodium call; a failure ends the process through
        // qFatal.
        if (sodium_init() < 0)
            qFatal("libsodium could not start");
        m_public.resize(crypto_sign_PUBLICKEYBYTES);
        m_secret.resize(crypto_sign_SECRETKEYBYTES);
        crypto_sign_keypair(reinterpret_cast<unsigned char *>(m_public.data()),
                            reinterpret_cast<unsigned char *>(m_secret.data()));
    }

    QByteArray publicKey() const { return m_public; }
    QString publicKeyBase64() const { return QString::fromLatin1(m_public.toBase64()); }

    // The detached Ed25519 signature of the whole of data.
    QByteArray sign(const QByteArray &data) const
    {
        // The buffer gets its fixed size up front, so no length output is needed and nullptr is
        // passed for it.
        QByteArray signature(crypto_sign_BYTES, '\0');
        crypto_sign_detached(reinterpret_cast<unsigned char *>(signature.data()), nullptr,
                             reinterpret_cast<const unsigned char *>(data.constData()),
                             static_cast<unsigned long long>(data.size()),
                             reinterpret_cast<const unsigned char *>(m_secret.constData()));
        return signature;
    }
    QString signBase64(const QByteArray &data) const { return QString::fromLatin1(sign(data).toBase64()); }

    // A release's signature as its publisher makes it: over the version, the file's length and
    // its SHA-256 together.
    QByteArray signRelease(const QString &version, const QByteArray &file) const
    {
        return sign(releaseStatement(version, file.size(), sha256(file)));
    }
    QString signReleaseBase64(const QString &version, const QByteArray &file) const
    {
        return QString::fromLatin1(signRelease(version, file).toBase64());
    }

    static QByteArray sha256(const QByteArray &data)
    {
        QByteArray digest(crypto_hash_sha256_BYTES, '\0');
        crypto_hash_sha256(reinterpret_cast<unsigned char *>(digest.data()),
                           reinterpret_cast<const unsigned char *>(data.constData()),
                           static_cast<unsigned long long>(data.size()));
        return digest;
    }
    static QByteArray releaseStatement(const QString &version, qint64 length, const QByteArray &sha256)
    {
        // Each line ends in a newline, and the digest is lowercase hex. Example: version 1.2 with
        // a 3-byte file gives the lines "version 1.2", "length 3" and "sha256 " followed by 64 hex
        // digits.
        return "quillbend-parlex release\nversion " + version.toUtf8() + "\nlength " + QByteArray::number(length)
            + "\nsha256 " + sha256.toHex() + "\n";
    }

private:
    QByteArray m_public;
    QByteArray m_secret;
};

// One <item>; parts left empty are left out.
struct FeedItem
{
    QString version;
    QString link;
    QString enclosureUrl;
    QString length;
    QString signature;
    QString extra; // raw XML added inside the item
    QString sha256; // hex

    QString xml() const
    {
        // The title is always written, even when the version is empty.
        QString out
            = QStringLiteral("    <item>\n      <title>Quillbend Parlex %1</title>\n").arg(version.toHtmlEscaped());
        if (!version.isEmpty())
            out += QStringLiteral("      <qb:version>%1</qb:version>\n").arg(version.toHtmlEscaped());
        if (!link.isEmpty())
            out += QStringLiteral("      <link>%1</link>\n").arg(link.toHtmlEscaped());
        // The length attribute is written only together with an enclosure URL; an empty length
        // gives length="".
        if (!enclosureUrl.isEmpty())
            out += QStringLiteral("      <enclosure url=\"%1\" length=\"%2\" type=\"application/octet-stream\"/>\n")
                       .arg(enclosureUrl.toHtmlEscaped(), length.toHtmlEscaped());
        if (!sha256.isEmpty())
            out += QStringLiteral("      <qb:sha256>%1</qb:sha256>\n").arg(sha256.toHtmlEscaped());
        // The signature is inserted without escaping, as it stands. extra below is also raw, so it
        // must be well-formed XML itself.
        if (!signature.isEmpty())
            out += QStringLiteral("      <qb:edSignature>%1</qb:edSignature>\n").arg(signature);
        out += extra;
        out += QStringLiteral("    </item>\n");
        return out;
    }
};

inline QByteArray updateFeed(const QList<FeedItem> &items)
{
    QString out = QStringLiteral("<?xml version=\"1.0\" encoding=\"utf-8\"?>\n"
                                 "<rss version=\"2.0\" xmlns:qb=\"urn:quillbend:update:1\">\n"
                                 "  <channel>\n    <title>Quillbend Parlex</title>\n");
    for (const FeedItem &item : items)
        out += item.xml();
    out += QStringLiteral("  </channel>\n</rss>\n");
    // Returned as UTF-8 bytes, which matches the encoding the XML declaration names.
    return out.toUtf8();
}

} // namespace quill::test
