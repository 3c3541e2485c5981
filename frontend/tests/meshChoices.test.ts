// The mesh choices kept on this device: read back as written, and unreadable or refused storage read as none.
import { beforeEach, describe, expect, test } from 'vitest';
import { MESH_CHOICES_KEY, readMeshChoices, saveMeshChoices } from '../src/store/meshChoices';
import type { KeyValueStorage } from '../src/store/pageStorage';

describe('mesh choices', () => {
  beforeEach(() => localStorage.clear());

  test('each save keeps the other choice', () => {
    expect(readMeshChoices()).toBe(null);
    saveMeshChoices({ name: 'Alpha Desk' });
    expect(readMeshChoices()).toEqual({ name: 'Alpha Desk', incoming: false });
    saveMeshChoices({ incoming: true });
    expect(readMeshChoices()).toEqual({ name: 'Alpha Desk', incoming: true });
    saveMeshChoices({ name: '' });
    expect(readMeshChoices()).toEqual({ name: '', incoming: true });
  });

  test.each([
    ['not JSON', '{name', null],
    ['not an object', '"Alpha"', null],
    ['null', 'null', null],
    ['members of other types', '{"name":7,"incoming":"yes"}', { name: '', incoming: false }],
  ])('a stored value that is %s reads as what can be read of it', (_, text, expected) => {
    localStorage.setItem(MESH_CHOICES_KEY, text);
    expect(readMeshChoices()).toEqual(expected);
  });

  test('a storage that refuses, or none at all, loses the choices without failing', () => {
    const refusing: KeyValueStorage = {
      getItem: () => {
        throw new Error('denied');
      },
      setItem: () => {
        throw new Error('denied');
      },
    };
    expect(() => saveMeshChoices({ name: 'x' }, refusing)).not.toThrow();
    expect(readMeshChoices(refusing)).toBe(null);
    expect(() => saveMeshChoices({ name: 'x' }, null)).not.toThrow();
    expect(readMeshChoices(null)).toBe(null);
  });
});
