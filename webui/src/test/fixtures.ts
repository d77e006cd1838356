import type { Connection, Tag, TeamSummary } from '../types';
import type { SearchItem } from '../lib/query';
import { buildSearchItems } from '../lib/search';

let seq = 0;
export function conn(over: Partial<Connection> = {}): Connection {
  seq++;
  return {
    id: `c${seq}`,
    teamId: 'personal',
    name: `conn${seq}`,
    host: `host${seq}`,
    port: 22,
    username: null,
    credentialId: null,
    jumpHostId: null,
    notes: '',
    portForwards: [],
    tagIds: [],
    isFavorite: false,
    lastConnectedAt: null,
    connectCount: 0,
    osId: null,
    osName: null,
    osOverride: null,
    createdAt: 0,
    updatedAt: 0,
    ...over,
  };
}

export function tag(id: string, key: string, value: string, over: Partial<Tag> = {}): Tag {
  return { id, teamId: 'personal', key, value, color: null, ...over };
}

export const teams: TeamSummary[] = [
  { teamId: 'personal', name: 'Personal', description: '', isPersonal: true, role: 'ADMIN', members: 1 },
  { teamId: 'ops', name: 'Ops Team', description: '', isPersonal: false, role: 'READER', members: 3 },
];

export function items(conns: Connection[], tags: Tag[] = []): SearchItem[] {
  return buildSearchItems(conns, new Map(tags.map((t) => [t.id, t])), new Map(teams.map((t) => [t.teamId, t])));
}
