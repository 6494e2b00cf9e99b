/*
 * Turns the XML bytes of a manifest into a map of paths to checksums plus an optional message,
 * with a status that reason() puts into words. Faults of the document end the reading at once,
 * while a faulty entry is merely skipped, so one usable file is enough for Ok.
 */
#include "update/Manifest.h"

#include "update/InstallPath.h"

#include <pugixml.hpp>

#include <cstring>

namespace {

bool isElement(const pugi::xml_node &node, const char *name)
{
    return node.type() == pugi::node_element && std::strcmp(node.name(), name) == 0;
}

// A missing attribute gives empty text, so callers treat it like an empty one.
QString attributeText(const pugi::xml_node &node, const char *name)
{
    return QString::fromUtf8(node.attribute(name).value());
}

} // namespace

const char *ManifestReading::reason() const
{
    switch (status) {
    case Ok:
        return "ok";
    case EmptyBody:
        return "the manifest is empty";
    case NotXml:
        return "the manifest is not well-formed XML";
    case NoFilesElement:
        return "the manifest has no top-level <files> element";
    case NoValidFile:
        return "the manifest lists no valid <file> (each needs a non-empty path inside the "
               "installation directory and a non-empty md5)";
    }
    return "unknown";
}

ManifestReading readManifest(const QByteArray &bytes, const QString &installDir)
{
    ManifestReading reading;
    if (bytes.isEmpty())
        return reading;

    pugi::xml_document doc;
    if (!doc.load_buffer(bytes.constData(), size_t(bytes.size()))) {
        reading.status = ManifestReading::NotXml;
        return reading;
    }
    const pugi::xml_node files = doc.child("files");
    if (!files) {
        reading.status = ManifestReading::NoFilesElement;
        return reading;
    }

    for (pugi::xml_node node = files.first_child(); node; node = node.next_sibling()) {
        if (isElement(node, "file")) {
            const QString path = attributeText(node, "path");
            const QString md5 = attributeText(node, "md5");
            // With "/app" as the directory, "../x" cleans to "/x", lacks the prefix "/app/" and is
            // dropped. The path is kept as the manifest spells it; the sum is upper-cased so that
            // letter case cannot make equal sums differ.
            if (!path.isEmpty() && !md5.isEmpty() && isInsideInstallDir(installDir, path))
                reading.entries.insert(path, md5.toUpper());
        } else if (isElement(node, "info")) {
            const QString message = attributeText(node, "MSG");
            if (!message.isEmpty())
                reading.message = message;
        }
    }
    // The message stays set even when no valid file was found.
    reading.status = reading.entries.isEmpty() ? ManifestReading::NoValidFile : ManifestReading::Ok;
    return reading;
}
