#pragma once
// HandOffRequired: thrown by the answering code that runs on an event loop when the answer it is
// about to make could block (a script, a WebDAV file method, reading the request body, a large
// file compressed on the fly). Nothing of the answer has been sent then: the loop reads the
// request's body and hands the whole request to a worker, which answers it from the start.
//
// Deliberately not a ZuException, so the error mapping of a request lets it pass.

struct HandOffRequired {};
