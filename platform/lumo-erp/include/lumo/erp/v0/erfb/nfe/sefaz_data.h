// Every request, answer and distribution document of the NF-e web services.
#pragma once

#include <lumo/erp/v0/erfb/nfe/sefaz_data/distribuicao.h>
#include <lumo/erp/v0/erfb/nfe/sefaz_data/requisicao/consulta.h>
#include <lumo/erp/v0/erfb/nfe/sefaz_data/requisicao/documento_fiscal.h>
#include <lumo/erp/v0/erfb/nfe/sefaz_data/requisicao/evento.h>
#include <lumo/erp/v0/erfb/nfe/sefaz_data/requisicao/inutilizacao.h>
#include <lumo/erp/v0/erfb/nfe/sefaz_data/resposta/autorizacao.h>
#include <lumo/erp/v0/erfb/nfe/sefaz_data/resposta/consulta.h>
#include <lumo/erp/v0/erfb/nfe/sefaz_data/resposta/evento.h>
#include <lumo/erp/v0/erfb/nfe/sefaz_data/resposta/inutilizacao.h>
#include <lumo/erp/v0/erfb/nfe/sefaz_data/sefaz_data_result_category.h>
#include <lumo/erp/v0/erfb/nfe/status_resposta.h>
