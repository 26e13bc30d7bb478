/*
 * Stores the error document's path and status as given, checking neither.
 */
#include "ErrorPageException.h"

ErrorPageException::ErrorPageException(const char* url, int status) : url(url), status(status)
{
}
