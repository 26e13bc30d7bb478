/*
 * Answers the two property methods, PROPFIND and PROPPATCH, and holds what a request needs around
 * them: login, access flags, body reading, the check for links that lead out of a user's folder,
 * and the answers. The constructor must run first, because it sets path, user and restricted,
 * which the operations read to choose between a refusal and an answer. An operation drains the
 * request body, builds its XML in memory from the patterns below, and sends it in one piece as a
 * 207. An exception on the way therefore leaves before any of that XML is written.
 */
#include "WebDAV.h"

#include "access/HTTPLogin.h"
#include "access/UserDB.h"
#include "http/HTTPIO.h"
#include "http/HTTPRequest.h"
#include "http/URIHelpers.h"
#include "http/UniversalSocket.h"
#include "runtime/CorvaneControl.h"


#include "OsFile.h"
#include "ZuDirectoryEntries.h"
#include "ZuException.h"
#include "ZuFile.h"
#include "ZuFileInfo.h"
#include "ZuSystem.h"

#include <algorithm>
#include <cctype>
#include <cstring>
#include <initializer_list>
#include <string>
#include <vector>

namespace {

// Leaves the multistatus element open: propfind appends responses and then the closing tag. The
// prefix "d" declared here is the one that the response patterns rely on.
const char XML_HEAD[] =
    "<?xml version=\"1.0\" encoding=\"utf-8\"?><d:multistatus xmlns:d=\"DAV:\">";
const char XML_TYPE[] = "application/xml; charset=\"utf-8\"";

// Takes href, display name, creation time and modification time, in that order. The order differs
// from the patterns below, and fill matches values by position only.
const char COLLECTION_RESPONSE[] =
    "<d:response><d:href>%s</d:href><d:propstat><d:status>HTTP/1.1 200 OK</d:status><d:prop>"
    "<d:displayname>%s</d:displayname><d:creationdate>%s</d:creationdate>"
    "<d:getlastmodified>%s</d:getlastmodified><d:resourcetype><d:collection/></d:resourcetype>"
    "</d:prop></d:propstat></d:response>\r\n";

// Takes href, creation time, display name, length, modification time, then a complete
// getcontenttype element or "", then the content of resourcetype ("<d:collection/>" or ""). The
// last two are markup and go in unescaped.
const char ENTRY_RESPONSE[] =
    "<d:response><d:href>%s</d:href><d:propstat><d:status>HTTP/1.1 200 OK</d:status><d:prop>"
    "<d:creationdate>%s</d:creationdate><d:displayname>%s</d:displayname>"
    "<d:getcontentlength>%s</d:getcontentlength><d:getlastmodified>%s</d:getlastmodified>%s"
    "<d:resourcetype>%s</d:resourcetype></d:prop></d:propstat></d:response>\r\n";

// Takes href, creation time, display name, length, content type and modification time. Here the
// content type is the bare value, as the element is part of the pattern.
const char FILE_RESPONSE[] =
    "<d:response><d:href>%s</d:href><d:propstat><d:status>HTTP/1.1 200 OK</d:status><d:prop>"
    "<d:creationdate>%s</d:creationdate><d:displayname>%s</d:displayname>"
    "<d:getcontentlength>%s</d:getcontentlength><d:getcontenttype>%s</d:getcontenttype>"
    "<d:getlastmodified>%s</d:getlastmodified><d:resourcetype/></d:prop></d:propstat>"
    "</d:response>\r\n";

// A complete document, unlike the patterns above, with the href as its only value. The empty prop
// element names no property.
const char PROPPATCH_ANSWER[] =
    "<?xml version=\"1.0\" encoding=\"utf-8\"?><d:multistatus xmlns:d=\"DAV:\"><d:response>"
    "<d:href>%s</d:href><d:propstat><d:status>HTTP/1.1 200 OK</d:status><d:prop />"
    "</d:propstat></d:response></d:multistatus>";

// The pattern with each "%s" replaced by the next value, in order. Unlike ZuFormattedString it
// has no length limit, which long names with their percent-encoded hrefs need.
ZuString fill(const char* pattern, std::initializer_list<const char*> values)
{
    // The values are borrowed pointers. Callers pass temporaries such as httpDate(...), which live
    // until the full expression with the call ends, so the text has to be copied here and no
    // pointer kept.
    std::string out;
    auto value = values.begin();
    for (const char* p = pattern; *p != '\0'; ++p) {
        // Once the values run out, a further "%s" is copied as it stands, and surplus values are
        // ignored. Looking at p[1] is within bounds, since at worst it is the terminator.
        if (p[0] == '%' && p[1] == 's' && value != values.end()) {
            // An inserted value is not scanned again, so a file name that contains "%s" cannot
            // shift the values after it.
            out += *value++;
            ++p;
        } else {
            out += *p;
        }
    }
    return ZuString(out.data(), static_cast<ZuULong>(out.size()));
}

ZuString number(std::uint64_t value)
{
    return ZuString(std::to_string(value).c_str());
}

ZuString httpDate(std::uint64_t unixSeconds)
{
    ZuString text;
    formatHTTPDate(static_cast<std::int64_t>(unixSeconds), text);
    return text;
}

// Display names are element text: escaped, so that no name can end the element or the document.
ZuString xmlText(const char* text)
{
    ZuString escaped;
    escapeHTML(text, escaped);
    return escaped;
}

// The creation and modification times of the folder, or false when it cannot be opened.
bool folderTimes(const char* folder, std::uint64_t& created, std::uint64_t& modified)
{
    // Only a ZuFileException turns into false; other exceptions pass through. After false the two
    // outputs hold nothing a caller may rely on.
    try {
        ZuFile file;
        file.open(folder, 0);
        ZuFileInfo info;
        file.getFileInfo(info);
        created = info.getTimeCreation();
        modified = info.getTimeLastModified();
        return true;
    } catch (ZuFileException&) {
        return false;
    }
}

// Strips slashes at both ends and lower-cases the rest, keeping inner slashes: "/WebDAV-Users/"
// becomes "webdav-users", while "/" and "" both become "". propfind tells the collection and the
// root apart by these results.
std::string lowerTrimmed(const ZuString& text)
{
    std::string value(static_cast<const char*>(text));
    std::size_t start = value.find_first_not_of('/');
    if (start == std::string::npos)
        return "";
    value = value.substr(start, value.find_last_not_of('/') - start + 1);
    std::transform(value.begin(), value.end(), value.begin(),
                   [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    return value;
}

}  // namespace

WebDAV::WebDAV(HTTPRequest* request, UserDB* userDB)
    : request(request), userDB(userDB), loggedIn(false), restricted(true), atRoot(false)
{
    joinPathInfo(*request);
    {
        HTTPLogin login(request, userDB);
        // Copied before the check, so getUser() still gives the name for the access log when the
        // login is refused.
        user = login.getUser();
        path = lowerTrimmed(request->scriptURI).c_str();
        loggedIn = login.check(REALM, user);
    }
    const VDir* dir = request->vDir;
    // Apart from the administrator, a user is unrestricted only where the virtual directory
    // belongs to that same user: "ann" may work in the directory owned by "ann", but not in one
    // owned by "ben" or where there is no virtual directory.
    if (user.equals(ADMIN_USER))
        restricted = false;
    else
        restricted = dir == nullptr || !dir->user.equals(user);
    // Comes after the choice above so that it overrides it: a virtual directory without a folder
    // is restricted for the administrator too.
    if (dir != nullptr && dir->directory.length() == 0)
        restricted = true;
    atRoot = request->scriptPath.length() == 0 || request->scriptPath.equals("/");
}

WebDAV::~WebDAV() = default;

bool WebDAV::leavesOwnFolder(const char* target) const
{
    bool readsEntry = request->method.equals("PROPFIND") || request->method.equals("PROPPATCH");
    return leavesUserFolder(request->vDir, user, target, readsEntry);
}

bool WebDAV::leavesUserFolder(const VDir* dir, const char* user, const char* path,
                              bool followEntry)
{
    if (dir == nullptr || dir->directory.length() == 0 || user == nullptr ||
        std::strcmp(user, ADMIN_USER) == 0)
        return false;
    // A folder that does not exist holds no links; the path is below it by its text.
    if (!ZuSystem::existsFile(dir->directory, true))
        return false;
    std::string entry(path);
    std::string folder(static_cast<const char*>(dir->directory));
    // Trailing slashes go from both paths, so that "/u/ann/" and "/u/ann" compare as equal below.
    // A lone "/" is kept, as it would otherwise become empty.
    while (entry.size() > 1 && entry.back() == '/')
        entry.pop_back();
    while (folder.size() > 1 && folder.back() == '/')
        folder.pop_back();
    // With followEntry false, "/u/ann/link" is judged as "/u/ann", and "/link" as "/". The user
    // folder itself is not shortened, because its parent lies outside and the check would refuse
    // the user's own folder.
    std::size_t slash = entry.rfind('/');
    // The user folder itself, or an entry whose link is not followed: its folder decides.
    if (!followEntry && entry != folder && slash != std::string::npos)
        entry.resize(slash == 0 ? 1 : slash);
    return !os::staysInside(folder.c_str(), entry.c_str());
}

void WebDAV::readBody(ZuString& out)
{
    // The result is ignored: a body that ends early is simply shorter. At the limit of 1048576
    // bytes, full reads make sixteen blocks of 65535 and a last one of 16.
    receive(std::min<std::int64_t>(request->contentLength, MAX_BODY),
            [&out](const char* block, std::size_t n) {
                out.append(block, static_cast<ZuULong>(n));
                return true;
            });
}

std::int64_t WebDAV::receive(std::int64_t count, const BlockSink& sink)
{
    std::vector<char> buffer(BLOCK_SIZE);
    while (count > 0) {
        // For a count of 100000 this asks for 65535 bytes, then for the remaining 34465 if the
        // first read was full.
        ZuULong ask = static_cast<ZuULong>(std::min<std::int64_t>(BLOCK_SIZE, count));
        int n = request->httpIO->read(buffer.data(), ask);
        if (n <= 0)
            break;
        if (!sink(buffer.data(), static_cast<std::size_t>(n)))
            return -1;
        // Subtracts what arrived, not what was asked for, since a read may return less. What is
        // left at the end is the number of missing bytes; a count of zero or less comes back
        // unchanged.
        count -= n;
    }
    return count;
}

void WebDAV::appendUserCollection(const User& folderUser, ZuString& xml)
{
    std::uint64_t created = 0;
    std::uint64_t modified = 0;
    // A folder that cannot be opened is still listed, with both times zero.
    if (!folderTimes(folderUser.directory, created, modified))
        created = modified = 0;
    ZuString name;
    encodeURI(folderUser.name, name);
    ZuString href("/webdav-users/");
    href += name;
    href += "/";
    xml += fill(COLLECTION_RESPONSE, {href, xmlText(folderUser.name), httpDate(created),
                                      httpDate(modified)});
}

// ---- PROPFIND -----------------------------------------------------------------------------------

void WebDAV::propfind()
{
    // Read before any decision, so that a refusal does not leave this part of the body on a
    // connection that stays open.
    ZuString body;
    readBody(body);
    ZuString xml(XML_HEAD);
    // Stays true when the requested file or folder itself is to be described after whatever the
    // branches below append.
    bool list = true;
    bool admin = user.equals(ADMIN_USER);
    if (path.equals("webdav-users")) {
        list = false;
        if (userDB != nullptr) {
            if (admin) {
                while (userDB->hasMoreElements())
                    appendUserCollection(userDB->getCurrentValue(), xml);
            } else if (const User* own = userDB->findUser(user)) {
                // A user missing from the table gets a 207 without any response element.
                appendUserCollection(*own, xml);
            }
        }
    } else if (path.length() > 0) {
        if (restricted) {
            answerEmpty(403);
            return;
        }
    } else {
        // For "/", the administrator gets the collection followed by the entries of the root
        // folder; other users get the collection alone. With an empty user table the collection is
        // just left out.
        appendRootCollection(xml);
        if (!admin)
            list = false;
    }
    if (list) {
        // Properties describe what a link leads to, as the folder listings do; only the
        // methods that change files act on a link itself.
        if (existsPath(request->scriptFile, 1))
            appendFolderEntries(xml);
        else if (existsPath(request->scriptFile, 0))
            appendFile(xml);
        else
            throw ZuFileNotFoundException(
                ZuFormattedString("%s not found", static_cast<const char*>(request->scriptFile)));
    }
    xml += "</d:multistatus>";
    answerMultiStatus(xml, true);
}

// The "/webdav-users/" collection with the times of the most recently changed user folder the
// user may see. False when the user table is empty (nothing is appended).
bool WebDAV::appendRootCollection(ZuString& xml)
{
    if (userDB == nullptr || userDB->size() == 0)
        return false;
    bool admin = user.equals(ADMIN_USER);
    std::uint64_t created = 0;
    std::uint64_t modified = 0;
    while (userDB->hasMoreElements()) {
        const User& entry = userDB->getCurrentValue();
        if (!admin && !entry.name.equals(user))
            continue;
        std::uint64_t folderCreated = 0;
        std::uint64_t folderModified = 0;
        // Both times come from the same folder, the one changed last: folders created at 250 and
        // 50 and modified at 100 and 300 give 50 and 300. If none can be opened, both stay zero.
        if (folderTimes(entry.directory, folderCreated, folderModified) &&
            folderModified > modified) {
            created = folderCreated;
            modified = folderModified;
        }
    }
    xml += fill(COLLECTION_RESPONSE,
                {"/webdav-users/", "WebDAV Users", httpDate(created), httpDate(modified)});
    return true;
}

// One response per entry of the folder, the folder itself (".") first. RFC 4918 section 9.1:
// Depth 0 asks for the folder alone.
void WebDAV::appendFolderEntries(ZuString& xml)
{
    // Only the exact value "0" limits the answer to the folder; a missing header, "1" or
    // "infinity" lists one level.
    bool depthZero = std::strcmp(request->getHeader("DEPTH", ""), "0") == 0;
    ZuDirectoryEntries entries(request->scriptFile, "*.*");
    ZuFileInfo info;
    while (entries.nextEntry(info)) {
        const ZuString& name = info.getFilename();
        bool self = name.equals(".");
        if (name.equals("..") || (depthZero && !self))
            continue;
        bool folder = (info.getFileType() & ZuFileInfo::ATTRIBUTE_DIRECTORY) != 0;
        ZuString href;
        // The entry "." gets an empty name here, so its href is that of the folder itself, though
        // its display name stays ".".
        hrefOf(self ? "" : static_cast<const char*>(name), folder, href);
        ZuString contentType;
        // Folders, and files of a request without a virtual host, get no getcontenttype element at
        // all rather than an empty one.
        if (!folder && request->vHost != nullptr) {
            ZuString extension;
            ZuSystem::extractFileExtension(name, extension);
            extension.toLowerCase();
            contentType = fill("<d:getcontenttype>%s</d:getcontenttype>",
                               {request->vHost->mimeTypes.getType(extension)});
        }
        xml += fill(ENTRY_RESPONSE,
                    {href, httpDate(info.getTimeCreation()), xmlText(name),
                     number(static_cast<std::uint64_t>(info.getFileSize())),
                     httpDate(info.getTimeLastModified()), contentType,
                     folder ? "<d:collection/>" : ""});
    }
}

void WebDAV::appendFile(ZuString& xml)
{
    ZuFile file;
    // Unlike in folderTimes, a failure to open is not caught and ends the whole PROPFIND.
    file.open(request->scriptFile, 0);
    ZuFileInfo info;
    file.getFileInfo(info);
    ZuString href;
    encodeURI(request->scriptURI, href);
    xml += fill(FILE_RESPONSE,
                {href, httpDate(info.getTimeCreation()), xmlText(request->fileName),
                 number(static_cast<std::uint64_t>(info.getFileSize())), request->mimeType,
                 httpDate(info.getTimeLastModified())});
}

// The absolute, percent-encoded href of the entry name of the requested folder (name "" = the
// folder itself). Absolute hrefs resolve right whatever URL the client asked with (RFC 4918
// section 8.3), also one without the folder's final "/".
void WebDAV::hrefOf(const char* name, bool folder, ZuString& out) const
{
    // For the URI "/docs" and the folder "a b" the joined path is "/docs/a b/", encoded as
    // "/docs/a%20b/". Encoding comes last, over the whole path, so nothing is encoded twice.
    ZuString target(request->scriptURI);
    if (target.length() == 0 || target.charAt(target.length() - 1) != '/')
        target += "/";
    target += name;
    // With an empty name the path already ends in the slash added above, and a second one would be
    // wrong.
    if (folder && *name != '\0')
        target += "/";
    encodeURI(target, out);
}

// ---- PROPPATCH ----------------------------------------------------------------------------------

void WebDAV::proppatch()
{
    // Drained but never parsed. Both answers below leave the connection open, so these bytes must
    // not remain in front of the next request.
    ZuString body;
    readBody(body);
    if (restricted) {
        answerEmpty(403);
        return;
    }
    ZuString href;
    encodeURI(request->scriptURI, href);
    ZuString xml = fill(PROPPATCH_ANSWER, {href});
    answerMultiStatus(xml, false);
}

// ---- answers ------------------------------------------------------------------------------------

// A status without body. Content-Length 0 frames it, so the connection stays usable.
void WebDAV::answerEmpty(int status)
{
    HTTPIO* response = request->httpIO;
    response->setStatusCode(status);
    response->setHeader("Content-Length", "0");
    response->sendHeaders();
}

void WebDAV::answerMultiStatus(const ZuString& xml, bool closeConnection)
{
    HTTPIO* response = request->httpIO;
    // The length is exact because the document is complete by now; headers and status have to be
    // set before write.
    response->setHeader("Content-Length", number(xml.length()));
    if (closeConnection)
        response->setHeader("Connection", "close");
    response->setHeader("Content-Type", XML_TYPE);
    response->setStatusCode(207);
    response->write(static_cast<const char*>(xml), xml.length(), closeConnection, true);
}

void WebDAV::log(const char* message)
{
    CorvaneControl* control = request->control;
    if (control == nullptr)
        return;
    // Without httpIO or a socket the message is still logged, only without connection details.
    UniversalSocket* socket = request->httpIO != nullptr ? request->httpIO->getSocket() : nullptr;
    control->log(message, 2, socket != nullptr ? &socket->getConnectionInfo() : nullptr);
}
