#pragma once
// The SEC EDGAR client: ticker map, filing lists, XBRL concepts, filing documents, their text,
// keyword snippets and categorised evidence. Every failure of the service is SecFetchError,
// never an empty answer.
#include "us/us_filings_documents.h"
#include "us/us_filings_facts.h"
#include "us/us_filings_issuers.h"
#include "us/us_filings_lists.h"
#include "us/us_filings_request.h"
#include "us/us_filings_text.h"
