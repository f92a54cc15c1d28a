// The shadow group database /etc/gshadow: its record operations and its
// sgdb_ operations, each of which hands gshadow_db to the engine.
#pragma once

#include <cstdio>

#include "quillet/commonio.h"
#include "quillet/gshadow.h"

extern cio_database gshadow_db;

void* gs_clone(const void* record, arena* in = nullptr);
void gs_destroy(void* record);
const char* gs_name_of(const void* record);

int sgdb_set_path(const char* name);
int sgdb_exists();
int sgdb_lock();
int sgdb_open(int mode);
const gshadow_entry* sgdb_locate(const char* name);
int sgdb_update(const gshadow_entry* record);
int sgdb_remove(const char* name);
int sgdb_rewind();
const gshadow_entry* sgdb_next();
int sgdb_close();
int sgdb_unlock();
void sgdb_unlink_line(cio_line* line);
void sgdb_mark_changed();
cio_line* sgdb_first_line();
