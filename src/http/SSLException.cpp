/*
 * Hands a TLS failure's text and id to ZuException.
 */
#include "SSLException.h"

SSLException::SSLException(const char* message, int id)
    : ZuException("SSLException", message != nullptr ? message : "Unknown SSL-Error", id, 0)
{
}
