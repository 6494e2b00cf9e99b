/*
 * Builds the manifest as a pugixml tree and saves it into a byte array. Files come first, then
 * removals, rollout, version, notes and message, each of the optional parts only when it is set.
 * Nothing is validated or reported here, so the caller must pass values that are fit to publish.
 */
#include "ManifestWriter.h"

#include <pugixml.hpp>

namespace {

// Receives the document from pugixml, which may deliver it in several pieces, so each call
// appends.
struct ByteWriter : pugi::xml_writer {
    QByteArray bytes;
    void write(const void *data, size_t size) override
    {
        bytes.append(static_cast<const char *>(data), int(size));
    }
};

} // namespace

QByteArray manifestDocument(const QMap<QString, FileDigests> &files,
                            const QMap<QString, int> &modes, const QString &message,
                            const QMap<QString, QList<EncodedForm>> &forms,
                            const QList<Removal> &removals, const ManifestRollout &rollout,
                            const QString &version, const QString &notes, bool notesMarkdown)
{
    pugi::xml_document doc;
    pugi::xml_node declaration = doc.append_child(pugi::node_declaration);
    declaration.append_attribute("version") = "1.0";
    declaration.append_attribute("encoding") = "UTF-8";
    pugi::xml_node root = doc.append_child("files");
    for (auto it = files.cbegin(); it != files.cend(); ++it) {
        pugi::xml_node file = root.append_child("file");
        // The temporary UTF-8 bytes live until the end of the statement, which suffices because
        // pugixml copies the text.
        file.append_attribute("path") = it.key().toUtf8().constData();
        // md5 is what every updater reads; sha256 and size are checked where an updater knows them.
        file.append_attribute("md5") = it->md5.toUtf8().constData();
        file.append_attribute("sha256") = it->sha256.toUtf8().constData();
        file.append_attribute("size") = QByteArray::number(it->size).constData();
        // Written in octal: the value 493 becomes "755". A file without an entry in modes gets no
        // attribute, rather than a zero.
        if (const auto mode = modes.constFind(it.key()); mode != modes.cend())
            file.append_attribute("mode") = QByteArray::number(*mode, 8).constData();
        // value() gives an empty list for a file without encodings, so its element stays without
        // children.
        for (const EncodedForm &form : forms.value(it.key())) {
            const bool patch = form.isPatch();
            pugi::xml_node encoded = file.append_child(form.element());
            encoded.append_attribute("href") = form.href.toUtf8().constData();
            encoded.append_attribute("size") = QByteArray::number(form.size).constData();
            encoded.append_attribute("sha256") = form.sha256.toUtf8().constData();
            if (patch)
                encoded.append_attribute("base-md5") = form.baseMd5.toUtf8().constData();
        }
    }
    for (const Removal &removal : removals) {
        pugi::xml_node remove = root.append_child("remove");
        remove.append_attribute("path") = removal.path.toUtf8().constData();
        remove.append_attribute("md5") = removal.bytes.md5.toUtf8().constData();
        // An unknown sha256 is left out, not written as an empty attribute that a reader could
        // take for a digest.
        if (!removal.bytes.sha256.isEmpty())
            remove.append_attribute("sha256") = removal.bytes.sha256.toUtf8().constData();
    }
    if (rollout.state == ManifestRollout::Set) {
        pugi::xml_node element = root.append_child("rollout");
        element.append_attribute("start") = rolloutStartText(rollout.start).toUtf8().constData();
        element.append_attribute("hours") = QByteArray::number(rollout.hours).constData();
    }
    if (!version.isEmpty())
        root.append_child("release").append_attribute("version") = version.toUtf8().constData();
    if (!notes.isEmpty()) {
        pugi::xml_node element = root.append_child("notes");
        if (notesMarkdown)
            element.append_attribute("format") = "markdown";
        element.append_child(pugi::node_pcdata).set_value(notes.toUtf8().constData());
    }
    if (!message.isEmpty())
        root.append_child("info").append_attribute("MSG") = message.toUtf8().constData();

    ByteWriter writer;
    // The encoding must agree with the declaration added above; as the tree holds its own
    // declaration, pugixml adds no second one.
    doc.save(writer, "  ", pugi::format_default, pugi::encoding_utf8);
    return writer.bytes;
}
