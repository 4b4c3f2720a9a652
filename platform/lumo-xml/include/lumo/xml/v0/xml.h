// The XML objects: documents, elements, attributes, namespaces, texts, CDATA.
#pragma once

#include <lumo/xml/v0/document.h>
#include <lumo/xml/v0/element.h>
#include <lumo/xml/v0/node.h>
#include <lumo/xml/v0/xml_result_category.h>
