// The group database /etc/group: its record operations and its grdb_
// operations, each of which hands group_db to the engine.
#pragma once

#include <grp.h>

#include <cstdio>

#include "quillet/commonio.h"

extern cio_database group_db;

void* grp_clone(const void* record, arena* in = nullptr);
void grp_destroy(void* record);
const char* grp_name_of(const void* record);
int grp_write_record(const void* record, FILE* stream);

int grdb_set_path(const char* name);
int grdb_lock();
int grdb_open(int mode);
const struct group* grdb_locate(const char* name);
int grdb_update(const struct group* record);
int grdb_remove(const char* name);
int grdb_rewind();
const struct group* grdb_next();
int grdb_close();
int grdb_unlock();
void grdb_unlink_line(cio_line* line);
void grdb_mark_changed();
cio_line* grdb_first_line();
