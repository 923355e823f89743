#ifndef TQBLK_RECALLD_HTTPSOURCE_H
#define TQBLK_RECALLD_HTTPSOURCE_H

#include "RemoteAccess.h"
#include "Source.h"

#include <memory>
#include <string>

namespace recalld {

// How remote sources (s3://, http://, https://) are reached. Every attempt also ends when
// retrySeconds run out, so the running one counts against them.
struct RemoteOptions : tqtools::RemoteAccess {
    // Serve a source that names no version of itself (neither ETag nor Last-Modified),
    // whose change mid-run could not be seen; refused otherwise.
    bool allowUnversioned = false;
};

// Whether the URL names a remote source this file serves.
bool isRemoteUrl(const std::string& url);

// The URL as logs and errors show it: a password in it replaced by "***"
// ("http://alice:***@host/img"), a user name without one too ("http://***@host/img").
std::string redactUrl(const std::string& url);

// An object read with ranged GETs of each extent: "s3://BUCKET/KEY" (signed with AWS SigV4,
// path-style at a custom endpoint, virtual-hosted at AWS) or an http(s) URL of any server
// that honours Range requests. Asks for the object's size and version at once (retrying
// transient failures); null with *error (EACCES, ENOENT, EIO...) and *detail when it cannot.
//
// Each response must be exactly the range asked for, of the version seen at start (If-Match
// is sent with a strong ETag; the ETag, or else Last-Modified, and the total size are
// compared on every response). A changed object fails this and every later extent with
// ESTALE. Transient failures (no connection, reset, timeout, stall, 5xx, 429, a short or
// wrong body) are retried with exponential backoff and full jitter within tries and
// retrySeconds, then fail with EIO; 401 and 403 fail with EACCES, 404 with ENOENT, others
// with EIO. Every URL in *detail and in the notes is redacted (redactUrl).
// Bytes past the end of a shorter object read as zeros. One connection per concurrent
// caller, kept and reused.
std::unique_ptr<Source> openRemoteSource(const std::string& url, const RemoteOptions& options,
                                         int* error, std::string* detail);

// The start-up check of a remote source against the device: refuses (false, *detail giving
// both sizes) a source shorter than the device unless allowShort; notes a longer one.
bool checkRemoteSize(const Source& source, long long deviceSize, bool allowShort, std::string* note,
                     std::string* detail);

// Opens the remote source for the device of a recall store and checks it against the
// device's size and that it names its version (unless options.allowUnversioned); *note
// receives what the log should say about it, as a warning. Null with *detail when the service
// must not start.
std::unique_ptr<Source> openRemoteForStore(const std::string& url, const RemoteOptions& options,
                                           const std::string& storeDir, bool allowShort,
                                           std::string* note, std::string* detail);

}  // namespace recalld

#endif
