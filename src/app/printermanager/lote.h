// What one push to a print service carries: its companies' pending jobs,
// taken from the queue, and the message made of them and their documents.
//
// A push carries the jobs of several queues: the companies in the order of
// the registration, each company's e-mail jobs and then its print jobs,
// each queue lowest prioridade first, then the oldest, at most a bounded
// number of each. Every company's record goes in every push, first: the
// message the jobs start from. Every queue puts its first job into every
// push, whatever its size, while the message has room for it, so that no
// queue waits behind another's backlog; then its next jobs in order, while
// the push is within its size. A queue is full at its first job that does
// not fit: that job and every job after it in that queue wait for the next
// push. So a push carries at most its size beyond the first jobs of its
// queues, and no job is passed over by those behind it in its queue, but
// for these, which are passed over and never wait for each other:
//   - a job that does not fit even the message the push starts from (its
//     companies' records) can never go: it is logged at each push and
//     stays pending;
//   - a job whose document does not exist can never go: it is deleted from
//     its queue and logged, once (it counts among the `por_tipo` jobs a push
//     looks at: more than that many at the head of a queue hold the jobs
//     behind them for a push or more);
//   - a job in a push under way, made pending again meanwhile, goes in no
//     other push before that one ends;
//   - a row whose stored values cannot be read is logged and left.
// A queue also ends for this push, the jobs behind it waiting, at a job
// whose document cannot be read (an SQL error), whose document is not the
// one the push holds (changed, say cancelled, since an earlier look of the
// push took its key's first job: the push carries each document once), or
// that changed between its look's finding and its lock.
//
// A queue is read a few jobs at a time (two, then twice as many each time).
// Each look finds its jobs in the queue's index, outside any transaction
// and without locks, reading of the index at most the jobs it asks for of
// each printer and kind of document that the print service takes, and
// nothing of the others' (jobs for other printers, FS-DA jobs for a print
// service that takes none). Then, in a short transaction of its own, it
// locks those jobs' rows by id, reads their documents, and marks as being
// pushed (enviado / enviou = 2) only those that go into the push: a push
// writes no row of a job it does not carry, and reads and locks at most
// about twice the jobs it carries, and two more, of each queue and group,
// whatever the backlog; but on a table small beside a look's list of ids
// (a few times its length) the server reads the whole table for the lock,
// in id order, and locks every row it reads, so that an insert into that
// queue waits for the look. The groups are found once a push, an index
// entry read for each printer the print service names and each group
// found (registro::grupos). All of it runs on the print-service manager's
// thread.
#pragma once

#include <cstddef>
#include <cstdint>
#include <unordered_set>
#include <vector>

#include <tovra/network/brisel/message.h>

#include "app/printermanager/printermanager.h"

namespace TOVRA::Sql {
class Database;
}

namespace tovra::app::impressao {

using Mensagem = TOVRA::Network::Brisel::message::RespostaConectarPrintServiceConcluido;

// The jobs of a push, by id, marked as being pushed in the table.
struct Reserva {
    std::vector<std::uint64_t> emails;
    std::vector<std::uint64_t> impressoes;
    std::size_t size() const { return emails.size() + impressoes.size(); }
};

// The ids of the jobs of the pushes under way (the manager's): a job in a
// push under way, re-armed meanwhile, goes into no other push before that
// one has ended.
struct EmEnvio {
    std::unordered_set<std::uint64_t>& emails;
    std::unordered_set<std::uint64_t>& impressoes;

    void tirar(const Reserva& r);
};

// A push as it was made.
struct Envio {
    Mensagem mensagem;
    std::size_t bytes = 0;  // the message's payload
    bool cheio = false;     // a job waited for want of room
};

// The push of a registration: `tamanho` is the bytes it may carry (each
// queue's first job goes beyond them), `limite` the most one message
// holds, `por_tipo` the most jobs of each kind read from each company's
// queue; `todos_os_tipos`: FS-DA jobs too. Without the database nothing is
// taken. The jobs taken are in `reserva` (and the EmEnvio given) from the
// moment their look at the queue commits, so that whoever holds it hands
// them back when the push ends, or when this throws half-way (the look
// under way is rolled back).
Envio montar(TOVRA::Sql::Database& db, const printer_manager::conexao& registro, bool todos_os_tipos,
             std::size_t tamanho, std::size_t limite, std::size_t por_tipo, EmEnvio em_envio, Reserva& reserva);

// The jobs of a push taken are sent, by id, in a short transaction: those
// still being pushed, not one re-armed meanwhile. False on an SQL error
// (logged): they stay marked as being pushed until the next look at their
// company's queue makes them pending again.
bool marcar_enviados(TOVRA::Sql::Database& db, const Reserva& r);
// The jobs still being pushed are pending again, by id; false on an SQL
// error (logged): those stay marked until the next look at their company's
// queue finds them.
bool devolver(TOVRA::Sql::Database& db, const Reserva& r);

}  // namespace tovra::app::impressao
