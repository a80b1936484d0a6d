#pragma once
// Opens the test component's dialogs for the length of one call when the
// environment asks for them (see TestDialog.cpp); nothing otherwise.
void testComponentShowDialogs() noexcept;
